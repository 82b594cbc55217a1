// Settings overrides from the environment: runtime values in the record that the save never writes.
#include "port/settings/settings.h"
#include "port/settings/settings_internal.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace port {

namespace {

// One field's value, whatever its type.
struct Value {
    double number = 0;
    std::string text;
    bool operator==(const Value& o) const {
        return text == o.text && (number == o.number || (std::isnan(number) && std::isnan(o.number)));
    }
};

Value valueOf(const detail::FieldDesc& d, Settings& s) {
    if (const std::string* t = d.text(s))
        return {0, *t};
    return {d.get(s), {}};
}

void setValue(const detail::FieldDesc& d, Settings& s, const Value& v) {
    if (std::string* t = d.text(s))
        *t = v.text;
    else
        d.set(s, v.number);
}

// A field under an override: the value the override put there, and the player's value beneath it.
struct Overlay {
    size_t field; // index into the field table
    Value overlaid;
    Value player;
};

std::mutex g_mutex;
std::vector<Overlay> g_overlays;

} // namespace

void overrideSettings(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(g_mutex);
    Settings before = settings();
    change(settings());
    const auto table = detail::fieldTable();
    for (size_t i = 0; i < table.size(); ++i) {
        const Value was = valueOf(table[i], before), now = valueOf(table[i], settings());
        if (was == now)
            continue;
        auto it = std::find_if(g_overlays.begin(), g_overlays.end(), [i](const Overlay& o) { return o.field == i; });
        if (it == g_overlays.end()) {
            g_overlays.push_back({i, now, was});
            continue;
        }
        // Changed since the last override: that value was the player's.
        if (!(it->overlaid == was))
            it->player = was;
        it->overlaid = now;
        if (it->player == now)
            g_overlays.erase(it);
    }
}

bool overrideSetting(const std::string& section, const std::string& key, const std::string& value) {
    bool known = false;
    overrideSettings([&](Settings&) { known = setSetting(section, key, value); });
    return known;
}

void clearSettingOverrides() {
    std::lock_guard lock(g_mutex);
    g_overlays.clear();
}

Settings savedSettings() {
    Settings out = settings();
    std::lock_guard lock(g_mutex);
    const auto table = detail::fieldTable();
    for (const Overlay& o : g_overlays)
        if (valueOf(table[o.field], out) == o.overlaid)
            setValue(table[o.field], out, o.player);
    return out;
}

} // namespace port
