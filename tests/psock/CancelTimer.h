// Cancels a component's wait from a timer, as a user's click would, while the wait processes messages.
#pragma once

#include "net/psock/Psock.h"

namespace testutil {

class CancelAfter {
  public:
    CancelAfter(Psock::TPowersock& sock, unsigned ms) {
        timer_.SetInterval(ms);
        timer_.SetOnTimer([this, &sock](vcl::TObject*) {
            timer_.SetEnabled(false);
            sock.Cancel();
        });
        timer_.SetEnabled(true);
    }

  private:
    Psock::TThreadTimer timer_{nullptr};
};

}  // namespace testutil
