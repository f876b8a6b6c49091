#!/usr/bin/python3
"""One-account FTP server on 127.0.0.1 (pyftpdlib), for the integration tests and the demo.

With --port6 the same server also listens on ::1, from the same process.
With --tls-port (and --tls-port6 for ::1) it also listens where TLS is
required on the control and the data connections (explicit, "AUTH TLS").
With --offer-tls the --port listeners accept "AUTH TLS" without requiring it.
Both need --certfile and --keyfile.

The password is read from the FTP_PASS environment variable so that it does
not show up in the process list. Started by start.sh; runs in the foreground
until it is sent SIGTERM.
"""

import argparse
import logging
import os
import signal
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--port6", type=int, help="also listen on this port of ::1")
    parser.add_argument("--tls-port", type=int, help="TLS required on this port of 127.0.0.1")
    parser.add_argument("--tls-port6", type=int, help="TLS required on this port of ::1")
    parser.add_argument("--offer-tls", action="store_true",
                        help="the --port listeners accept AUTH TLS (not required)")
    parser.add_argument("--certfile", help="the server's certificate (PEM)")
    parser.add_argument("--keyfile", help="its private key (PEM)")
    parser.add_argument("--root", required=True, help="the account's FTP root")
    parser.add_argument("--user", required=True)
    parser.add_argument("--upload-rate", type=int, default=0,
                        help="take uploads at most this many bytes a second (a slow link)")
    args = parser.parse_args()

    wants_tls = args.offer_tls or args.tls_port is not None or args.tls_port6 is not None
    if wants_tls and not (args.certfile and args.keyfile):
        parser.error("TLS needs --certfile and --keyfile")

    password = os.environ.pop("FTP_PASS", "")
    if not password:
        print("FTP_PASS is not set", file=sys.stderr)
        return 2

    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(message)s")

    authorizer = DummyAuthorizer()
    # Everything: list, cwd, retrieve, append, delete, rename, mkdir, store,
    # chmod, set mtime.
    authorizer.add_user(args.user, password, args.root, perm="elradfmwMT")

    def configure(handler):
        if args.upload_rate:
            from pyftpdlib.handlers import DTPHandler, ThrottledDTPHandler

            # Over the handler's own data connections (TLS ones too), read at the given pace.
            base = handler.dtp_handler
            bases = (ThrottledDTPHandler,) if base is DTPHandler else (base, ThrottledDTPHandler)
            handler.dtp_handler = type("Throttled", bases, {"read_limit": args.upload_rate})
        handler.authorizer = authorizer
        handler.banner = "pyftpdlib test server ready."
        # Data connections stay on the control connection's address
        # (127.0.0.1 or ::1).
        handler.masquerade_address = None
        handler.permit_foreign_addresses = False
        return handler

    def tls_handler(required):
        # Imported only here: python3-openssl is needed for TLS alone.
        from pyftpdlib.handlers import TLS_FTPHandler

        class Handler(TLS_FTPHandler):
            certfile = args.certfile
            keyfile = args.keyfile
            tls_control_required = required
            tls_data_required = required

        return configure(Handler)

    if args.offer_tls:
        plain = tls_handler(required=False)
    else:
        class Plain(FTPHandler):
            pass
        plain = configure(Plain)

    # Every listener is served by the first one's loop: close_all() below
    # stops them all.
    servers = []

    def listen(host, port, handler):
        server = FTPServer((host, port), handler,
                           ioloop=servers[0].ioloop if servers else None)
        server.max_cons = 256
        server.max_cons_per_ip = 0
        servers.append(server)

    listen("127.0.0.1", args.port, plain)
    if args.port6 is not None:
        listen("::1", args.port6, plain)
    if args.tls_port is not None or args.tls_port6 is not None:
        required = tls_handler(required=True)
        if args.tls_port is not None:
            listen("127.0.0.1", args.tls_port, required)
        if args.tls_port6 is not None:
            listen("::1", args.tls_port6, required)

    def stop(_signum, _frame):
        servers[0].close_all()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    servers[0].serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
