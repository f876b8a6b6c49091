// The plain transport: the component's own socket, whatever handle it holds at the moment of each call
// (an accepted connection or a renewed socket replaces it).
#pragma once

#include <atomic>

#include "net/psock/Transport.h"

namespace Psock {

class TSocketTransport final : public TTransport {
  public:
    explicit TSocketTransport(const std::atomic<std::uint16_t>& Socket) : FSocket(Socket) {}
    int Peek(char* Buffer, int Length) override;
    int Take(char* Buffer, int Length) override;
    int TakeThrough(char* Buffer, int Length, char Delimiter) override;
    int Send(const char* Buffer, int Length) override;
    int Shutdown() override;
    int Close() override;
    int Pending(std::int64_t& Count) override;
    int Unsent(std::int64_t& Count) override;

  private:
    const std::atomic<std::uint16_t>& FSocket;
};

}  // namespace Psock
