#pragma once

// Where code that keeps deadlines or stamps records reads the time. Every user takes the real
// clocks by default; a test hands in clocks it sets and advances itself, so that a deadline or
// a time stamp depends on the test rather than on how busy the machine is.

#include <chrono>
#include <cstdint>

namespace wrenfold::common {

// What waits for a steady clock to reach a time: told whenever a clock that does not run by
// itself is moved, so that the wait looks at the time again at once.
class ClockListener {
public:
    virtual void clock_moved() = 0;

protected:
    constexpr ClockListener() = default;
    constexpr ClockListener(const ClockListener&) = default;
    ClockListener& operator=(const ClockListener&) = default;
    ~ClockListener() = default;
};

// Monotonic time, for deadlines and waits.
class SteadyClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    [[nodiscard]] virtual time_point now() const = 0;

    // A wait on this clock listens while it waits. The real clock moves by itself and tells no
    // one; a clock a test moves by hand tells every listener after each move, until `unlisten`
    // has returned.
    virtual void listen(ClockListener& listener) const { (void)listener; }
    virtual void unlisten(ClockListener& listener) const { (void)listener; }

protected:
    // Clocks are borrowed, never owned through this interface.
    constexpr SteadyClock() = default;
    constexpr SteadyClock(const SteadyClock&) = default;
    SteadyClock& operator=(const SteadyClock&) = default;
    ~SteadyClock() = default;
};

// Calendar time, for time stamps another program reads.
class WallClock {
public:
    using time_point = std::chrono::system_clock::time_point;

    [[nodiscard]] virtual time_point now() const = 0;

protected:
    constexpr WallClock() = default;
    constexpr WallClock(const WallClock&) = default;
    WallClock& operator=(const WallClock&) = default;
    ~WallClock() = default;
};

namespace detail {

class RealSteadyClock final : public SteadyClock {
public:
    [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
};

class RealWallClock final : public WallClock {
public:
    [[nodiscard]] time_point now() const override { return std::chrono::system_clock::now(); }
};

// Constant-initialised and trivially destroyed, so the hook relay pays nothing for them at start
// or exit.
inline constinit const RealSteadyClock real_steady_clock{};
inline constinit const RealWallClock real_wall_clock{};

}  // namespace detail

[[nodiscard]] inline const SteadyClock& real_steady_clock() noexcept { return detail::real_steady_clock; }
[[nodiscard]] inline const WallClock& real_wall_clock() noexcept { return detail::real_wall_clock; }

// Milliseconds since 1970 of a calendar time, counted down to the whole millisecond: 1.5 ms
// before 1970 is -2, as 1.5 ms after it is 1.
[[nodiscard]] constexpr std::int64_t unix_ms(WallClock::time_point time) noexcept {
    return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The time on `clock` for a record that holds no time before 1970: any such time reads as 0.
[[nodiscard]] inline std::uint64_t unix_ms_now(const WallClock& clock = real_wall_clock()) {
    const std::int64_t ms = unix_ms(clock.now());
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The clocks one component reads. Borrowed: both must outlive everything given them.
struct Clocks {
    const SteadyClock* steady = &real_steady_clock();
    const WallClock* wall = &real_wall_clock();
};

}  // namespace wrenfold::common
