#!/usr/bin/python3
"""Checks one explicit-TLS FTP server with Python's own FTPS client.

ftps_check.py HOST PORT CAFILE [--put LOCAL]

Logs in over TLS ("AUTH TLS", the certificate verified against CAFILE for
HOST), protects the data connections ("PROT P") and lists the root. With
--put, also stores LOCAL in memoire/quil, reads it back, compares and
deletes it. The account comes from FTP_USER and FTP_PASS. Prints the TLS
version and cipher; exits non-zero on any failure.

Used for pyftpdlib, where curl's FTPS does not work: curl starts the TLS
handshake of a data connection before it sends the transfer command, and
pyftpdlib only answers it afterwards.
"""

import argparse
import ftplib
import io
import os
import ssl
import sys


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("cafile")
    parser.add_argument("--put", metavar="LOCAL")
    args = parser.parse_args()

    context = ssl.create_default_context(cafile=args.cafile)
    ftp = ftplib.FTP_TLS(context=context, timeout=10)
    try:
        ftp.connect(args.host, args.port)
        ftp.auth()
        ftp.login(os.environ["FTP_USER"], os.environ["FTP_PASS"])
        ftp.prot_p()
        names = ftp.nlst()
        if not any(n.rstrip("/").endswith("memoire") for n in names):
            raise RuntimeError(f"NLST / does not show memoire: {names}")
        if args.put:
            with open(args.put, "rb") as f:
                data = f.read()
            remote = "memoire/quil/ftps_check.bin"
            ftp.storbinary(f"STOR {remote}", io.BytesIO(data))
            back = io.BytesIO()
            ftp.retrbinary(f"RETR {remote}", back.write)
            if back.getvalue() != data:
                raise RuntimeError("RETR gave other bytes than STOR sent")
            ftp.delete(remote)
        print(f"{ftp.sock.version()} {ftp.sock.cipher()[0]}")
        ftp.quit()
    except (OSError, EOFError, ftplib.Error, RuntimeError) as e:
        print(f"ftps_check.py: {args.host} port {args.port}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
