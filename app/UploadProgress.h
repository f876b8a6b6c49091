// What the progress bar of an upload says: the share sent, the rate and the time left, from the counts
// that the transfer reports as it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

class TUploadProgress {
  public:
    using Clock = std::chrono::steady_clock;

    // A new upload of Total bytes begins at Now.
    void Start(std::int64_t Total, Clock::time_point Now);
    // Records that Sent bytes have gone at Now.
    void Sent(std::int64_t Sent, Clock::time_point Now);

    // 0 to 100; an empty file is whole from the start.
    int Percent() const;
    // "42 %", and once the rate can be told, "42 % · 12,3 Mo/s · reste 1 min 05 s".
    std::string Text() const;
    // Bytes per second over the last few seconds; 0 until it can be told.
    double Rate() const;

  private:
    // The rate is taken over this much of the recent past, so that it follows a link that changes speed
    // without jumping at every pass.
    static constexpr std::chrono::seconds kRateWindow{3};
    // Before this much time has passed, the counts tell how fast the socket's buffers fill, not the link.
    static constexpr std::chrono::seconds kFirstRate{1};

    std::int64_t FTotal = 0;
    std::int64_t FSent = 0;
    Clock::time_point FStart{};
    std::deque<std::pair<Clock::time_point, std::int64_t>> FSamples;
};
