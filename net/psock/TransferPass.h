// TTransferPass: the state of a component's bulk transfers, kept between passes: the buffer that pieces
// go through, and the clock and count of the send pass whose progress is still to be reported.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "net/psock/Wait.h"

namespace Psock {

class TTransferPass {
  public:
    // A bulk receive takes pieces of up to this size (over TLS, a quarter of it); a pass that keeps finding
    // bytes ends after a wait's pass (TWait::kPassLength), so that progress, the time-out and the user's
    // messages are seen at least that often, and no more often: a receive loop that stopped for them after
    // every piece spent more on them than on the data.
    static constexpr std::size_t kBulkPiece = std::size_t{1} << 20;

    // The buffer of the bulk transfers (kBulkPiece bytes), made at the first one.
    char* Buffer() {
        if (!FBuffer) FBuffer = std::make_unique_for_overwrite<char[]>(kBulkPiece);
        return FBuffer.get();
    }
    // A send pass starts now.
    void StartSending() { FSendPassStart = std::chrono::steady_clock::now(); }
    bool SendingPassOver() const {
        return std::chrono::steady_clock::now() - FSendPassStart >= TWait::kPassLength;
    }
    void Sent() { FSentUnreported = true; }
    // Whether bytes went since the last report; a report starts the next pass.
    bool TakeUnreported() {
        StartSending();
        return std::exchange(FSentUnreported, false);
    }

  private:
    std::unique_ptr<char[]> FBuffer;
    bool FSentUnreported = false;
    std::chrono::steady_clock::time_point FSendPassStart;
};

}  // namespace Psock
