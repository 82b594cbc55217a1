// Our WebGPU declarations against Dawn's API description (kept beside this test): enum values, struct
// layouts, and the argument lists of every function and callback.
#include <webgpu/webgpu.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

// [SECTION] A small JSON reader, enough for the API description.

struct Json;
using JsonObject = std::map<std::string, Json>;
using JsonArray = std::vector<Json>;
// Two independent views of the WebGPU API are built and compared. JsonParser turns the description
// into a Json tree, from which Checker works out the expected values, layouts and signatures.
// compiled() holds what the compiler says about the header, gathered through the macros that
// webgpu_names.inc expands. Both sides spell types the same way, so signatures compare as plain
// strings. Mismatches collect in Checker::errors and do not stop the run; the last tests feed
// doctored descriptions to show that differences are noticed.
struct Json {
  // The order of alternatives is relied on by number: the accessors use indices 2 to 5. Containers
  // sit behind shared_ptr because Json is still incomplete here, so copies of a Json share their
  // children.
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<JsonArray>, std::shared_ptr<JsonObject>> v;

  bool is_object() const { return v.index() == 5; }
  // This and the accessors below throw std::bad_variant_access if the value is of another kind.
  const JsonObject& obj() const { return *std::get<5>(v); }
  const JsonArray& arr() const { return *std::get<4>(v); }
  const std::string& str() const { return std::get<3>(v); }
  double num() const { return std::get<2>(v); }
  bool has(const std::string& k) const { return is_object() && obj().count(k) != 0; }
  // Throws std::out_of_range on a missing key, so optional keys are tested with has() first.
  const Json& operator[](const std::string& k) const { return obj().at(k); }
  // The default covers both a missing key and a value that is not a string.
  std::string get_str(const std::string& k, std::string def = {}) const {
    return has(k) && (*this)[k].v.index() == 3 ? (*this)[k].str() : def;
  }
};

// Recursive descent over the whole text, with i_ as the shared read position. Syntax errors end
// parsing by exception; no partial tree is returned.
class JsonParser {
public:
  explicit JsonParser(std::string text) : s_(std::move(text)) {}
  Json parse() {
    Json j = value();
    ws();
    if (i_ != s_.size()) fail("trailing data");
    return j;
  }

private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("JSON: ") + what + " at byte " + std::to_string(i_));
  }
  void ws() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips whitespace even when the character does not match, but consumes the character only on a
  // match.
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Expects the opening quote at i_ or after whitespace, and leaves i_ just past the closing
  // quote.
  std::string string() {
    if (!eat('"')) fail("expected string");
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) fail("bad escape");
        char e = s_[i_++];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        // One '?' stands for the escape and its four digits are skipped. If that jumps past the
        // end, the >= test after the loop still reports an unterminated string.
        case 'u': out += '?'; i_ += 4; break; // not needed for names
        // Covers the escaped quote, backslash and slash, which stand for themselves.
        default: out += e;
        }
      } else {
        out += c;
      }
    }
    if (i_ >= s_.size()) fail("unterminated string");
    ++i_;
    return out;
  }
  // The first character decides the kind; containers call back into value(), so recursion goes as
  // deep as the nesting.
  Json value() {
    ws();
    if (i_ >= s_.size()) fail("unexpected end");
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      auto o = std::make_shared<JsonObject>();
      // The empty object is handled apart, because the loop requires at least one key. A trailing
      // comma fails, as string() then finds no quote.
      if (!eat('}')) {
        do {
          std::string k = string();
          if (!eat(':')) fail("expected ':'");
          (*o)[k] = value();
        } while (eat(','));
        if (!eat('}')) fail("expected '}'");
      }
      return {o};
    }
    if (c == '[') {
      ++i_;
      auto a = std::make_shared<JsonArray>();
      if (!eat(']')) {
        do a->push_back(value());
        while (eat(','));
        if (!eat(']')) fail("expected ']'");
      }
      return {a};
    }
    if (c == '"') return {string()};
    for (auto [word, val] : {std::pair{"true", Json{true}}, {"false", Json{false}}, {"null", Json{nullptr}}}) {
      if (s_.compare(i_, std::strlen(word), word) == 0) {
        i_ += std::strlen(word);
        return val;
      }
    }
    size_t used = 0;
    // Works on a slice of at most 32 characters, which avoids copying the rest of the text for
    // each number. Anything that is not a number makes std::stod throw. Integers stay exact up to
    // 2^53.
    double d = std::stod(s_.substr(i_, 32), &used);
    i_ += used;
    return {d};
  }
  std::string s_;
  size_t i_ = 0;
};

// [SECTION] What the compiler made of our header.

// The tag name of a class or enum type, from the compiler's own spelling of the template argument.
template <typename T>
std::string tag_name() {
  std::string_view f = __PRETTY_FUNCTION__;
  size_t at = f.find("T = ");
  if (at == std::string_view::npos) return std::string(f);
  // GCC writes "[with T = WGPUColor; ...]" and Clang "[T = WGPUColor]". Skipping the four
  // characters of "T = " and cutting at the first ';' or ']' leaves "WGPUColor" in both cases.
  f.remove_prefix(at + 4);
  return std::string(f.substr(0, f.find_first_of(";]")));
}

// A type in the spelling the description is translated to below: "u32", "WGPUColor const *",
// "WGPUDeviceImpl *", "fn(WGPUMapAsyncStatus, WGPUStringView, void *, void *)->void *".
template <typename T>
std::string type_name();

// Only the type of the pointer matters; its value is never used, so type_name can pass null.
template <typename R, typename... A>
std::string function_name(R (*)(A...)) {
  std::string out = "fn(";
  // The fold below visits the arguments from left to right and clears this after the first one, so
  // commas appear only between arguments.
  bool first = true;
  ((out += (first ? "" : ", ") + type_name<A>(), first = false), ...);
  return out + ")->" + type_name<R>();
}

template <typename T>
std::string type_name() {
  if constexpr (std::is_pointer_v<T>) {
    using P = std::remove_pointer_t<T>;
    // Function types are handled before the const test, as they need their arguments spelled out.
    if constexpr (std::is_function_v<P>) {
      return function_name(static_cast<T>(nullptr)) + " *";
    } else if constexpr (std::is_const_v<P>) {
      // The const goes behind the pointee, so const char* becomes "i8 const *" on x86-64, where
      // plain char is signed.
      return type_name<std::remove_const_t<P>>() + " const *";
    } else {
      return type_name<P>() + " *";
    }
  } else if constexpr (std::is_void_v<T>) {
    return "void";
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "f32" : "f64";
  } else if constexpr (std::is_integral_v<T>) {
    // Integers are named by sign and width alone, so size_t and uint64_t both read "u64". Enums
    // are not integral types and keep their tag name.
    return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  } else {
    return tag_name<T>();
  }
}

struct Compiled {
  std::map<std::string, uint64_t> values;                      // "WGPUTextureFormat_R8Unorm" -> value
  std::map<std::string, size_t> sizes;                         // "WGPUColor" -> sizeof
  std::map<std::string, std::map<std::string, size_t>> fields; // "WGPUColor" -> {"r": 0, ...}
  // Holds the address of each declared function, so the program links only if each of them can be
  // resolved.
  std::map<std::string, void*> functions;
  std::map<std::string, std::string> signatures; // "wgpuQueueSubmit" -> "fn(WGPUQueueImpl *, ...)->void"
  std::map<std::string, std::string> callbacks;  // "WGPUBufferMapCallback" -> "fn(...)->void *"
};

// Built once, on the first call, and shared by the tests from then on. The include below expands
// to one assignment or more per listed name, with the macros defined just before it.
const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled c;
// For the pair WGPUTextureFormat and R8Unorm the key is "WGPUTextureFormat_R8Unorm" and the value
// is the enumerator of that same name.
#define WGPU_ENUM(T, V) c.values[#T "_" #V] = static_cast<uint64_t>(T##_##V);
#define WGPU_BITMASK(T, V) c.values[#T "_" #V] = static_cast<uint64_t>(T##_##V);
#define WGPU_STRUCT(T) c.sizes[#T] = sizeof(T);
#define WGPU_FIELD(T, F) c.fields[#T][#F] = offsetof(T, F);
#define WGPU_FUNC(F)                                   \
  c.functions[#F] = reinterpret_cast<void*>(&F); \
  c.signatures[#F] = function_name(&F);
// Callback types are already function pointers, so these strings end in " *", unlike the ones in
// signatures.
#define WGPU_CALLBACK(T) c.callbacks[#T] = type_name<T>();
#include "webgpu_names.inc"
#undef WGPU_ENUM
#undef WGPU_BITMASK
#undef WGPU_STRUCT
#undef WGPU_FIELD
#undef WGPU_FUNC
#undef WGPU_CALLBACK
    return c;
  }();
  return c;
}

// [SECTION] What the description says, by the C ABI of x86-64.

bool enabled(const Json& e) {
  if (!e.has("tags")) return true;
  for (const Json& t : e["tags"].arr()) {
    const std::string& s = t.str();
    if (s == "dawn" || s == "native" || s == "compat" || s == "deprecated") return true;
  }
  return false;
}

// Turns "bind group layout" into "BindGroupLayout", or "buffer offset" into "bufferOffset" with
// lower_first. Letters are only raised, never lowered, so capitals in the description survive.
std::string camel(const std::string& name, bool lower_first = false) {
  std::string out;
  bool up = !lower_first;
  for (char c : name) {
    if (c == ' ') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// Tagged values live in their own number blocks: a "dawn" value of 10 becomes 0x0005000A. The
// first matching tag in the list decides.
uint64_t enum_value(const Json& e) {
  auto v = static_cast<uint64_t>(e["value"].num());
  if (e.has("tags")) {
    for (const Json& t : e["tags"].arr()) {
      if (t.str() == "dawn") return 0x00050000 + v;
      if (t.str() == "compat") return 0x00020000 + v;
    }
  }
  return v;
}

struct Layout {
  size_t size;
  size_t align;
};

class Checker {
public:
  // Only a reference is kept, so the Json must outlive the checker.
  explicit Checker(const Json& api) : api_(api) {}

  std::vector<std::string> errors;

  // Size and alignment of one member, tried in order: pointer, native type, then the category of
  // the described type.
  Layout type_layout(const Json& member) {
    // An annotation marks a pointer, whatever the type behind it.
    if (member.has("annotation")) return {8, 8};
    const std::string& t = member["type"].str();
    // bool is 4 bytes here because the API passes its own 32-bit WGPUBool.
    static const std::map<std::string, Layout> natives = {
        {"bool", {4, 4}},     {"char", {1, 1}},     {"double", {8, 8}},  {"float", {4, 4}},   {"int", {4, 4}},
        {"int32_t", {4, 4}},  {"size_t", {8, 8}},   {"uint16_t", {2, 2}}, {"uint32_t", {4, 4}}, {"uint64_t", {8, 8}},
        {"uint8_t", {1, 1}},  {"void *", {8, 8}},   {"void const *", {8, 8}},
    };
    if (auto it = natives.find(t); it != natives.end()) return it->second;
    // A name absent from the description throws here, while a known type of an unhandled category
    // is only recorded as an error below.
    const Json& def = api_[t];
    const std::string cat = def["category"].str();
    if (cat == "enum") return {4, 4};
    if (cat == "bitmask") return {8, 8};
    if (cat == "object" || cat == "callback function" || cat == "function pointer") return {8, 8};
    // Structures are embedded by value, so their layout is worked out recursively, without
    // recording inner offsets.
    if (cat == "structure" || cat == "callback info") return struct_layout(t, def, nullptr);
    errors.push_back("no layout rule for type " + t);
    // The alignment is 1 and not 0 because struct_layout divides by it.
    return {0, 1};
  }

  // Lays out a structure; with `offsets` given, records each member's offset by C name.
  Layout struct_layout(const std::string& name, const Json& def, std::map<std::string, size_t>* offsets) {
    std::vector<std::pair<std::string, Layout>> members;
    const bool callback_info = def["category"].str() == "callback info";
    const std::string ext = def.get_str("extensible");
    // Its two fields are fixed here instead of being taken from the description.
    if (name == "string view") {
      members = {{"data", {8, 8}}, {"length", {8, 8}}};
    } else {
      if (callback_info || ext == "in" || ext == "out") members.push_back({"nextInChain", {8, 8}});
      // The chain header is a pointer and a 4-byte tag, 12 bytes padded to 16.
      if (def.has("chained")) members.push_back({"chain", {16, 8}});
      for (const Json& m : def["members"].arr()) {
        if (enabled(m)) members.push_back({camel(m["name"].str(), true), type_layout(m)});
      }
      // The two user data pointers are not read from the description's members; they are appended
      // last.
      if (callback_info) {
        members.push_back({"userdata1", {8, 8}});
        members.push_back({"userdata2", {8, 8}});
      }
    }
    size_t off = 0;
    size_t align = 1;
    for (auto& [mname, l] : members) {
      // Rounds up to the member's alignment: at offset 4, an 8-byte member moves to (4 + 7) / 8 *
      // 8 = 8.
      off = (off + l.align - 1) / l.align * l.align;
      if (offsets) (*offsets)[mname] = off;
      off += l.size;
      align = std::max(align, l.align);
    }
    // Tail padding keeps array elements aligned: 12 bytes used at alignment 8 give a size of 16.
    return {(off + align - 1) / align * align, align};
  }

  // The spelling of a described type (see type_name): natives by size, bitmasks as 64-bit flags,
  // objects as pointers to their implementation struct, typedefs resolved.
  std::string arg_type(const std::string& t, const std::string& annotation) {
    // These spellings must match what type_name produces, or equal types would be reported as
    // different.
    static const std::map<std::string, std::string> natives = {
        {"bool", "u32"},     {"char", "i8"},       {"double", "f64"},  {"float", "f32"},
        {"int", "i32"},      {"int32_t", "i32"},   {"size_t", "u64"},  {"uint16_t", "u16"},
        {"uint32_t", "u32"}, {"uint64_t", "u64"},  {"uint8_t", "u8"},  {"void", "void"},
        {"void *", "void *"}, {"void const *", "void const *"},
    };
    std::string base;
    if (auto it = natives.find(t); it != natives.end()) {
      base = it->second;
    } else if (!api_.has(t)) {
      errors.push_back("unknown type " + t);
      return "?";
    } else {
      const Json& def = api_[t];
      const std::string cat = def["category"].str();
      if (cat == "object") {
        // Handles are pointers to an opaque struct, so "queue" becomes "WGPUQueueImpl *".
        base = "WGPU" + camel(t) + "Impl *";
      } else if (cat == "bitmask") {
        base = "u64";
      } else if (cat == "typedef") {
        base = arg_type(def["type"].str(), "");
      } else if (cat == "function pointer" || cat == "callback function") {
        // Only callback functions get the two trailing user data arguments; plain function
        // pointers do not.
        base = signature(def, nullptr, cat == "callback function") + " *";
      } else {
        base = "WGPU" + camel(t);
      }
    }
    if (annotation == "*") return base + " *";
    // Appended after the base, so a const array of buffers reads "WGPUBufferImpl * const *", just
    // as type_name writes it.
    if (annotation == "const*") return base + " const *";
    if (!annotation.empty()) errors.push_back("no rule for annotation " + annotation);
    return base;
  }

  // fn(self?, args..., [userdata1, userdata2])->returns, for a function, method or callback.
  std::string signature(const Json& def, const std::string* self_type, bool callback) {
    std::string out = "fn(";
    bool first = true;
    auto add = [&](const std::string& a) {
      out += (first ? "" : ", ") + a;
      first = false;
    };
    // Methods take their object as the first argument, and the description leaves it out of args.
    if (self_type) add(arg_type(*self_type, ""));
    if (def.has("args")) {
      for (const Json& a : def["args"].arr()) {
        if (enabled(a)) add(arg_type(a["type"].str(), a.get_str("annotation")));
      }
    }
    if (callback) {
      add("void *");
      add("void *");
    }
    return out + ")->" + arg_type(def.get_str("returns", "void"), "");
  }

  // Every function and callback type of the description, by its C name, with its signature.
  std::map<std::string, std::string> described_signatures() {
    std::map<std::string, std::string> out;
    for (const auto& [name, def] : api_.obj()) {
      // Top-level entries without a category describe no API item and are passed over.
      if (!def.is_object() || !def.has("category") || !enabled(def)) continue;
      const std::string cat = def["category"].str();
      if (cat == "function") {
        out["wgpu" + camel(name)] = signature(def, nullptr, false);
      } else if (cat == "object" || cat == "structure") {
        if (cat == "object") {
          // Reference counting is not listed among an object's methods, so the pair is added for
          // each object.
          out["wgpu" + camel(name) + "AddRef"] = "fn(" + arg_type(name, "") + ")->void";
          out["wgpu" + camel(name) + "Release"] = "fn(" + arg_type(name, "") + ")->void";
        }
        if (def.has("methods")) {
          for (const Json& m : def["methods"].arr()) {
            // Object and method names join: "queue" and "write buffer" give
            // "wgpuQueueWriteBuffer".
            if (enabled(m)) out["wgpu" + camel(name) + camel(m["name"].str())] = signature(m, &name, false);
          }
        }
      } else if (cat == "callback function") {
        out["WGPU" + camel(name)] = signature(def, nullptr, true) + " *";
      } else if (cat == "function pointer") {
        out[name == "proc" ? "WGPUProc" : "WGPU" + camel(name)] = signature(def, nullptr, false) + " *";
      }
    }
    return out;
  }

  // Compares the argument lists (types and order) and results of every declared function and callback.
  void check_signatures(const std::map<std::string, std::string>& functions,
                        const std::map<std::string, std::string>& callbacks) {
    // Walks from the declarations to the description only; functions the header lacks are found by
    // check_all.
    const std::map<std::string, std::string> want = described_signatures();
    auto check = [&](const std::string& name, const std::string& have) {
      auto it = want.find(name);
      // For the FreeMembers case, "wgpuAdapterInfoFreeMembers" has 26 characters; dropping 4 in
      // front and 11 behind leaves "AdapterInfo", hence "fn(WGPUAdapterInfo)->void".
      std::string expected;
      if (it != want.end()) {
        expected = it->second;
      } else if (name.size() > 15 && name.compare(name.size() - 11, 11, "FreeMembers") == 0) {
        // Output structures that own memory have a FreeMembers the description does not always list.
        expected = "fn(WGPU" + name.substr(4, name.size() - 15) + ")->void";
      } else {
        errors.push_back("declared function not in the description: " + name);
        return;
      }
      if (have != expected) errors.push_back(name + " is " + have + ", want " + expected);
    };
    for (const auto& [name, have] : functions) check(name, have);
    for (const auto& [name, have] : callbacks) check(name, have);
  }

  // Compares in both directions. The main loop looks up each described item in the compiled
  // tables, and the two loops at the end report compiled names that the description never
  // mentioned.
  void check_all() {
    const Compiled& c = compiled();
    check_signatures(c.signatures, c.callbacks);
    std::set<std::string> seen_values;
    std::set<std::string> seen_structs;
    for (const auto& [name, def] : api_.obj()) {
      if (!def.is_object() || !def.has("category") || !enabled(def)) continue;
      const std::string cat = def["category"].str();
      const std::string cname = "WGPU" + camel(name);
      if (cat == "enum" || cat == "bitmask") {
        for (const Json& e : def["values"].arr()) {
          if (!enabled(e)) continue;
          std::string vname = cname + "_" + camel(e["name"].str());
          // Tag offsets apply to enums only; bitmask values are taken as written.
          uint64_t want = cat == "enum" ? enum_value(e) : static_cast<uint64_t>(e["value"].num());
          seen_values.insert(vname);
          auto it = c.values.find(vname);
          if (it == c.values.end()) {
            errors.push_back("missing value " + vname);
          } else if (it->second != want) {
            errors.push_back(vname + " is " + std::to_string(it->second) + ", want " + std::to_string(want));
          }
        }
      } else if (cat == "structure" || cat == "callback info") {
        // Marked as seen before the lookup, so a struct with a wrong layout is not also reported
        // as undescribed.
        seen_structs.insert(cname);
        std::map<std::string, size_t> want;
        Layout l = struct_layout(name, def, &want);
        auto sit = c.sizes.find(cname);
        if (sit == c.sizes.end()) {
          if (name != "string view") errors.push_back("missing struct " + cname);
          continue;
        }
        if (sit->second != l.size) {
          errors.push_back(cname + " size " + std::to_string(sit->second) + ", want " + std::to_string(l.size));
        }
        // Throws if the struct has no recorded field, so each WGPU_STRUCT entry needs at least one
        // WGPU_FIELD.
        const auto& have = c.fields.at(cname);
        // The count exposes extra declared members, which the loop below cannot see because it
        // walks only the expected ones.
        if (have.size() != want.size()) errors.push_back(cname + " has a different member count");
        for (const auto& [f, off] : want) {
          auto fit = have.find(f);
          if (fit == have.end()) {
            errors.push_back("missing member " + cname + "." + f);
          } else if (fit->second != off) {
            errors.push_back(cname + "." + f + " at " + std::to_string(fit->second) + ", want " + std::to_string(off));
          }
        }
      } else if (cat == "object") {
        std::vector<std::string> fns = {"AddRef", "Release"};
        if (def.has("methods")) {
          for (const Json& m : def["methods"].arr()) {
            if (enabled(m)) fns.push_back(camel(m["name"].str()));
          }
        }
        for (const std::string& f : fns) {
          std::string fname = "wgpu" + camel(name) + f;
          // Only presence is tested here; argument lists were compared at the start.
          if (!c.functions.count(fname)) errors.push_back("missing function " + fname);
        }
      }
    }
    for (const auto& [v, _] : c.values) {
      if (!seen_values.count(v)) errors.push_back("declared value not in the description: " + v);
    }
    for (const auto& [s, _] : c.sizes) {
      if (!seen_structs.count(s)) errors.push_back("declared struct not in the description: " + s);
    }
  }

private:
  const Json& api_;
};

std::string api_path() { return TK_WEBGPU_API; }

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

} // namespace

TEST(WebGpuDeclarations, MatchDescription) {
  std::ifstream in(api_path());
  // Fatal, since parsing the empty text of an unopened file would only throw a less helpful error.
  ASSERT_TRUE(in) << "no API description at " << api_path();
  std::stringstream ss;
  ss << in.rdbuf();
  Json api = JsonParser(ss.str()).parse();
  Checker checker(api);
  checker.check_all();
  EXPECT_TRUE(checker.errors.empty()) << join(checker.errors);
  EXPECT_GT(compiled().values.size(), 500u);
  // An exact count, so adding or removing a declared function means updating this number.
  EXPECT_EQ(compiled().signatures.size(), 253u) << "every exported function is declared and checked";
  EXPECT_EQ(compiled().signatures.at("wgpuQueueWriteBuffer"),
            "fn(WGPUQueueImpl *, WGPUBufferImpl *, u64, void const *, u64)->void");
  // These two values are pinned by hand, independently of the description, and confirm the
  // 0x00050000 block: one is offset 10, the other offset 0.
  EXPECT_EQ(compiled().values.at("WGPUSType_DawnTogglesDescriptor"), 0x0005000Au);
  EXPECT_EQ(compiled().values.at("WGPUTextureFormat_R16Unorm"), 0x00050000u);
  // The layout and type tables above assume these widths for bitmasks and bool.
  EXPECT_EQ(sizeof(WGPUFlags), 8u);
  EXPECT_EQ(sizeof(WGPUBool), 4u);
  EXPECT_EQ(WGPU_STRLEN, SIZE_MAX);
}

// The checker itself must notice a wrong layout: swap two members in a doctored description.
TEST(WebGpuDeclarations, CheckerCatchesSwappedMembers) {
  Json api = JsonParser(R"({
    "color": {"category": "structure", "members": [
      {"name": "g", "type": "double"}, {"name": "r", "type": "double"},
      {"name": "b", "type": "double"}, {"name": "a", "type": "double"}]}
  })").parse();
  Checker checker(api);
  std::map<std::string, size_t> want;
  Layout l = checker.struct_layout("color", api["color"], &want);
  // Four doubles take 32 bytes in whatever order, so the size cannot reveal the swap; only the
  // offsets can. Here g lands at 0 and r at 8.
  EXPECT_EQ(l.size, sizeof(WGPUColor));
  EXPECT_NE(want.at("r"), offsetof(WGPUColor, r));
  EXPECT_NE(want.at("g"), offsetof(WGPUColor, g));
}

// The signature check must notice swapped arguments, a changed type and a changed result.
TEST(WebGpuDeclarations, CheckerCatchesWrongArgumentLists) {
  // Left open inside the args list; each case supplies the arguments and the text added in the
  // loop closes the brackets.
  const std::string queue_object = R"("queue": {"category": "object", "methods": [{"name": "write buffer", "args": [)";
  struct Case {
    const char* name;
    std::string write_buffer_args;
    bool matches;
  };
  const Case cases[] = {
      {"as declared",
       R"({"name": "buffer", "type": "buffer"}, {"name": "buffer offset", "type": "uint64_t"},
          {"name": "data", "type": "void", "annotation": "const*"}, {"name": "size", "type": "size_t"})",
       true},
      {"two arguments swapped",
       R"({"name": "buffer offset", "type": "uint64_t"}, {"name": "buffer", "type": "buffer"},
          {"name": "data", "type": "void", "annotation": "const*"}, {"name": "size", "type": "size_t"})",
       false},
      {"a narrower type",
       R"({"name": "buffer", "type": "buffer"}, {"name": "buffer offset", "type": "uint32_t"},
          {"name": "data", "type": "void", "annotation": "const*"}, {"name": "size", "type": "size_t"})",
       false},
      {"an argument missing",
       R"({"name": "buffer", "type": "buffer"}, {"name": "data", "type": "void", "annotation": "const*"},
          {"name": "size", "type": "size_t"})",
       false},
  };
  for (const Case& c : cases) {
    // The "buffer" object has to be described too, or its argument type would be unknown and even
    // the matching case would fail.
    Json api = JsonParser("{" + queue_object + c.write_buffer_args + R"(]}]}, "buffer": {"category": "object"}})")
                   .parse();
    Checker checker(api);
    const std::string have = compiled().signatures.at("wgpuQueueWriteBuffer");
    // Passes just this one function, because the other compiled names are absent from the tiny
    // description and would be reported.
    checker.check_signatures({{"wgpuQueueWriteBuffer", have}}, {});
    EXPECT_EQ(checker.errors.empty(), c.matches) << c.name << ": " << join(checker.errors);
  }
  // Callbacks: a status and a message in the wrong order.
  Json api = JsonParser(R"({"buffer map callback": {"category": "callback function", "args": [
      {"name": "message", "type": "string view"}, {"name": "status", "type": "map async status"}]},
      "string view": {"category": "structure", "members": []},
      "map async status": {"category": "enum", "values": []}})")
                 .parse();
  Checker checker(api);
  checker.check_signatures({}, {{"WGPUBufferMapCallback", compiled().callbacks.at("WGPUBufferMapCallback")}});
  EXPECT_FALSE(checker.errors.empty());
  // Pins the true order, status before message, so the error above comes from the swapped
  // description.
  EXPECT_EQ(compiled().callbacks.at("WGPUBufferMapCallback"),
            "fn(WGPUMapAsyncStatus, WGPUStringView, void *, void *)->void *");
}

// Taking the addresses in compiled() already makes the linker look for each symbol; this confirms
// that none resolved to null.
TEST(WebGpuDeclarations, EveryDeclaredFunctionIsExported) {
  for (const auto& [name, fn] : compiled().functions) {
    EXPECT_NE(fn, nullptr) << name;
  }
}
