// Who holds the keyboard under --writers one: a table of steps by two
// clients over time, each with the outcome and whether the holder changed.
#include "bridge/writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace w = relay::writer;
namespace cp = relay::console_protocol;
using std::chrono::seconds;

// take, release and write each return a Decision; leave and expire return only whether the holder
// changed.
enum class Act { kTake, kRelease, kWrite, kLeave, kExpire };

struct Step {
    Act act;
    w::ClientId who;                    // 0 for expire
    int at_s;                           // seconds after the start
    std::optional<w::Outcome> outcome;  // none for leave and expire
    // Whether this step changed who holds the keyboard.
    bool changed;
    w::ClientId holder;  // who holds it afterwards, 0 for nobody
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// The ids start at 1, because a holder of 0 in a step means nobody.
constexpr w::ClientId kAnn = 1;
constexpr w::ClientId kBob = 2;
constexpr auto kYours = w::Outcome::kYours;
constexpr auto kHeld = w::Outcome::kHeld;
constexpr auto kFree = w::Outcome::kFree;
constexpr auto kNotYours = w::Outcome::kNotYours;

cp::Holder identity_of(w::ClientId who) {
    return {who == kAnn ? std::optional<std::string>("ann") : std::nullopt,
            "192.0.2." + std::to_string(who) + ":5000"};
}

TEST(Keyboard, OneHolderAtATimeUntilItReleasesLeavesOrIdles) {
    // With the 60-second limit, an idle time of exactly 60 s counts as expired. Ann's last write
    // is at 30 s, so she still holds the keyboard at 89 s and loses it at 90 s. Bob can take it at
    // 60 s when Ann took it at 0 s.
    const Case cases[] = {
        {"a free keyboard is taken at once",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn}, {Act::kWrite, kAnn, 1, kYours, false, kAnn}}},
        {"a second taker is refused while the holder writes",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn},
          {Act::kWrite, kAnn, 50, kYours, false, kAnn},
          {Act::kTake, kBob, 100, kHeld, false, kAnn},
          {Act::kWrite, kBob, 100, kHeld, false, kAnn}}},
        {"taking it again is done, and counts as writing",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn},
          {Act::kTake, kAnn, 50, kYours, false, kAnn},
          {Act::kTake, kBob, 100, kHeld, false, kAnn}}},
        {"an idle holder's keyboard is taken at once",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn}, {Act::kTake, kBob, 60, kYours, true, kBob}}},
        {"an idle holder taking it again keeps it",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn}, {Act::kTake, kAnn, 90, kYours, false, kAnn}}},
        {"release frees it; a non-holder's release is refused",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn},
          {Act::kRelease, kBob, 1, kNotYours, false, kAnn},
          {Act::kRelease, kAnn, 2, kFree, true, 0},
          {Act::kRelease, kAnn, 3, kNotYours, false, 0},
          {Act::kTake, kBob, 4, kYours, true, kBob}}},
        {"nobody writes while nobody holds it", {{Act::kWrite, kAnn, 0, kNotYours, false, 0}}},
        {"the holder leaving frees it; another leaving changes nothing",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn},
          {Act::kLeave, kBob, 1, std::nullopt, false, kAnn},
          {Act::kLeave, kAnn, 2, std::nullopt, true, 0}}},
        {"the idle time frees it, counted from the last write",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn},
          {Act::kWrite, kAnn, 30, kYours, false, kAnn},
          {Act::kExpire, 0, 89, std::nullopt, false, kAnn},
          {Act::kExpire, 0, 90, std::nullopt, true, 0},
          {Act::kExpire, 0, 91, std::nullopt, false, 0}}},
        {"a write past the idle time is refused, and frees it",
         {{Act::kTake, kAnn, 0, kYours, true, kAnn}, {Act::kWrite, kAnn, 60, kNotYours, true, 0}}},
    };
    // A fixed start instead of the current time makes every run see the same times.
    const auto start = w::Clock::time_point{} + std::chrono::hours(1);
    for (const Case& c : cases) {
        // Each case gets a new Keyboard with a 60-second idle limit, and its steps act on it in
        // order.
        w::Keyboard keyboard(seconds(60));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const auto now = start + seconds(s.at_s);
            std::optional<w::Decision> d;
            bool changed = false;
            switch (s.act) {
                case Act::kTake:
                    d = keyboard.take(s.who, identity_of(s.who), now);
                    break;
                case Act::kRelease:
                    d = keyboard.release(s.who);
                    break;
                case Act::kWrite:
                    d = keyboard.write(s.who, now);
                    break;
                case Act::kLeave:
                    changed = keyboard.leave(s.who);
                    break;
                case Act::kExpire:
                    changed = keyboard.expire(now);
                    break;
            }
            // For take, release and write the flag comes from the Decision; leave and expire set
            // it directly.
            if (d) changed = d->changed;
            const std::string where = std::string(c.name) + ", step " + std::to_string(i);
            // Leave and expire give no Decision, so their expected outcome is nullopt.
            EXPECT_EQ(d ? std::optional(d->outcome) : std::nullopt, s.outcome) << where;
            EXPECT_EQ(changed, s.changed) << where;
            // A holder of 0 means no one should hold the keyboard; otherwise both holds() and the
            // stored identity must point to that client.
            if (s.holder == 0) {
                EXPECT_FALSE(keyboard.holder()) << where;
            } else {
                EXPECT_TRUE(keyboard.holds(s.holder)) << where;
                EXPECT_EQ(keyboard.holder(), identity_of(s.holder)) << where;
            }
        }
    }
}

}  // namespace
