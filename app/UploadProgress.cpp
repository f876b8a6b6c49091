#include "app/UploadProgress.h"

#include <algorithm>

#include "app/FrenchText.h"

void TUploadProgress::Start(std::int64_t Total, Clock::time_point Now) {
    FTotal = Total;
    FSent = 0;
    FStart = Now;
    FSamples.assign(1, {Now, 0});
}

void TUploadProgress::Sent(std::int64_t Sent, Clock::time_point Now) {
    FSent = Sent;
    // The first moments fill the socket's buffers at memory speed, whatever the link: the rate counts
    // from the last report before kFirstRate.
    if (Now - FStart < kFirstRate) {
        FSamples.assign(1, {Now, Sent});
        return;
    }
    FSamples.emplace_back(Now, Sent);
    // Keep one sample older than the window, so that the window is always covered.
    while (FSamples.size() > 2 && Now - FSamples[1].first >= kRateWindow) FSamples.pop_front();
}

int TUploadProgress::Percent() const {
    if (FTotal <= 0) return 100;
    return static_cast<int>(std::clamp<std::int64_t>(FSent * 100 / FTotal, 0, 100));
}

double TUploadProgress::Rate() const {
    if (FSamples.size() < 2) return 0;
    const auto& [lastTime, lastSent] = FSamples.back();
    const auto& [firstTime, firstSent] = FSamples.front();
    const double seconds = std::chrono::duration<double>(lastTime - firstTime).count();
    return seconds > 0 ? static_cast<double>(lastSent - firstSent) / seconds : 0;
}

std::string TUploadProgress::Text() const {
    std::string text = std::to_string(Percent()) + " %";
    const double rate = Rate();
    if (rate <= 0) return text;
    // Mo and ko as a French user reads them: a million and a thousand bytes.
    if (rate >= 1e6)
        text += " · " + FrenchText::Decimal(rate / 1e6, 1) + " Mo/s";
    else
        text += " · " + FrenchText::Decimal(rate / 1e3, 0) + " ko/s";
    const std::int64_t left = std::max<std::int64_t>(FTotal - FSent, 0);
    text += " · reste " + FrenchText::Duration(static_cast<double>(left) / rate);
    return text;
}
