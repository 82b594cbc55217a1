// A runtime value laid over a saved setting (an environment switch): the record holds the value in effect,
// settings.ini keeps the saved one until the player changes the setting.
#pragma once

namespace port {

template <class T> struct SettingOverlay {
    bool active = false;
    T saved{};   // what settings.ini holds
    T applied{}; // what the overlay put into the record

    // Lays `value` over `field`; the first overlay remembers the saved value.
    void apply(T& field, const T& value) {
        if (!active) saved = field;
        active = true;
        applied = value;
        field = value;
    }
    // What settings.ini gets for the field: the saved value while the overlay still stands.
    const T& persisted(const T& field) const { return active && field == applied ? saved : field; }
    // The player chose a value: the overlay ends.
    void clear() { active = false; }
};

} // namespace port
