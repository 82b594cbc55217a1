#!/usr/bin/env python3
"""Writes webgpu.h, our C declarations of Dawn's WebGPU API, from Dawn's API description.

Usage: gen_webgpu_h.py tests/deps/dawn-webgpu-api.json > src/easel/webgpu/webgpu.h
       gen_webgpu_h.py --names tests/deps/dawn-webgpu-api.json > tests/deps/webgpu_names.inc
The description (BSD-licensed, dawn-LICENSE.txt beside it) lives in tests/deps/. The names list feeds the
test that checks the compiled values, layouts, function signatures and callback types against it.
Only entries without tags, or with a tag the native Dawn build enables, are declared.
"""
import json
import sys

ENABLED_TAGS = {"dawn", "native", "compat", "deprecated"}
# Enum values tagged with one of these live in their own 64 Ki block.
ENUM_BLOCKS = {"compat": 0x0002, "emscripten": 0x0004, "dawn": 0x0005}


def enabled(entry):
    tags = entry.get("tags")
    return not tags or bool(ENABLED_TAGS & set(tags))


def camel(name):
    return "".join(w[:1].upper() + w[1:] for w in name.split(" "))


def member_name(name):
    words = name.split(" ")
    return words[0] + "".join(w[:1].upper() + w[1:] for w in words[1:])


def enum_value(entry):
    value = entry["value"]
    for tag in entry.get("tags", []):
        if tag in ENUM_BLOCKS:
            return (ENUM_BLOCKS[tag] << 16) + value
    return value


class Gen:
    def __init__(self, api):
        self.api = {k: v for k, v in api.items() if isinstance(v, dict) and "category" in v and enabled(v)}
        self.out = []

    def cat(self, name):
        return self.api[name]["category"]

    def ctype(self, tname):
        entry = self.api.get(tname)
        if entry is None:
            raise KeyError(tname)
        c = entry["category"]
        if c == "native":
            return {"bool": "WGPUBool"}.get(tname, tname)
        if c == "function pointer" and tname == "proc":
            return "WGPUProc"
        return "WGPU" + camel(tname)

    def decl(self, m, arg=False):
        t = self.ctype(m["type"])
        ann = m.get("annotation")
        if ann == "*":
            t += " *"
        elif ann == "const*":
            t += " const *"
        elif ann == "const*const*":
            t += " const * const *"
        elif m["type"] in ("void *", "void const *"):
            pass
        return f"{t} {member_name(m['name'])}"

    def w(self, line=""):
        self.out.append(line)

    def items(self, cat):
        return [(k, v) for k, v in self.api.items() if v["category"] == cat]

    def run(self):
        w = self.w
        w("// Our C declarations of Dawn's WebGPU API, written by gen_webgpu_h.py from Dawn's API description.")
        w("#pragma once")
        w()
        w("#include <stddef.h>")
        w("#include <stdint.h>")
        w("#include <math.h>")
        w()
        w("#define WGPU_STRLEN SIZE_MAX")
        for k, v in self.items("constant"):
            name = "WGPU_" + k.upper().replace(" ", "_")
            if name == "WGPU_STRLEN":
                continue
            w(f"#define {name} ({v['value']})")
        w()
        w("typedef uint64_t WGPUFlags;")
        w("typedef uint32_t WGPUBool;")
        w()
        for k, v in self.items("object"):
            w(f"typedef struct WGPU{camel(k)}Impl* WGPU{camel(k)};")
        w()
        for k, v in self.items("structure") + self.items("callback info"):
            w(f"typedef struct WGPU{camel(k)} WGPU{camel(k)};")
        w()
        for k, v in self.items("enum"):
            cname = "WGPU" + camel(k)
            w(f"typedef enum {cname} {{")
            for e in v["values"]:
                if not enabled(e):
                    continue
                w(f"    {cname}_{camel(e['name'])} = 0x{enum_value(e):08X},")
            w(f"    {cname}_Force32 = 0x7FFFFFFF")
            w(f"}} {cname};")
            w()
        for k, v in self.items("bitmask"):
            cname = "WGPU" + camel(k)
            w(f"typedef WGPUFlags {cname};")
            for e in v["values"]:
                if not enabled(e):
                    continue
                w(f"static const {cname} {cname}_{camel(e['name'])} = 0x{e['value']:016X};")
            w()
        w("typedef void (*WGPUProc)(void);")
        for k, v in self.items("function pointer"):
            if k == "proc":
                continue
            args = ", ".join(self.decl(a, True) for a in v["args"]) or "void"
            ret = self.ctype(v.get("returns", "void"))
            w(f"typedef {ret} (*WGPU{camel(k)})({args});")
        w()
        # Callback typedefs need WGPUStringView complete: emit it first.
        w("typedef struct WGPUStringView {")
        w("    char const * data;")
        w("    size_t length;")
        w("} WGPUStringView;")
        w()
        for k, v in self.items("callback function"):
            args = [self.decl(a, True) for a in v["args"]] + ["void* userdata1", "void* userdata2"]
            w(f"typedef void (*WGPU{camel(k)})({', '.join(args)});")
        w()
        w("typedef struct WGPUChainedStruct {")
        w("    struct WGPUChainedStruct * next;")
        w("    WGPUSType sType;")
        w("} WGPUChainedStruct;")
        w()
        self.emitted = {"string view"}
        for k, v in self.items("callback info") + self.items("structure"):
            self.emit_struct(k, v)
        for k, v in self.items("typedef"):
            w(f"typedef WGPU{camel(v['type'])} WGPU{camel(k)};")
        w()
        w("#ifdef __cplusplus")
        w('extern "C" {')
        w("#endif")
        w()
        for k, v in self.items("function"):
            self.emit_fn("wgpu" + camel(k), v)
        for k, v in self.items("structure"):
            # Methods of structures (FreeMembers) take the structure by value.
            # Output structures that own memory get a FreeMembers even where the description lists none.
            methods = list(v.get("methods", []))
            is_out = v.get("extensible") == "out" or v.get("chained") == "out" or v.get("out")
            owns = any(m.get("annotation") or m["type"] == "string view" for m in v["members"])
            if is_out and owns and not any(m["name"] == "free members" for m in methods):
                methods.append({"name": "free members", "returns": "void", "args": []})
            for m in methods:
                self.emit_fn(f"wgpu{camel(k)}{camel(m['name'])}", m, {"name": k, "type": k})
        for k, v in self.items("object"):
            obj = camel(k)
            self_arg = {"name": k, "type": k}
            for m in v.get("methods", []):
                if not enabled(m):
                    continue
                self.emit_fn(f"wgpu{obj}{camel(m['name'])}", m, self_arg)
            w(f"void wgpu{obj}AddRef(WGPU{obj} {member_name(k)});")
            w(f"void wgpu{obj}Release(WGPU{obj} {member_name(k)});")
            w()
        w("#ifdef __cplusplus")
        w("}")
        w("#endif")
        return "\n".join(self.out) + "\n"

    def emit_fn(self, name, v, self_arg=None):
        args = [self.decl(a, True) for a in ([self_arg] if self_arg else []) + v.get("args", [])]
        ret = self.ctype(v.get("returns", "void"))
        self.w(f"{ret} {name}({', '.join(args) or 'void'});")

    def emit_struct(self, k, v):
        if k in self.emitted:
            return
        # Members held by value must be complete first.
        for m in v.get("members", []):
            t = self.api.get(m["type"])
            if t and t["category"] in ("structure", "callback info") and not m.get("annotation"):
                self.emit_struct(m["type"], t)
        self.emitted.add(k)
        w = self.w
        cname = "WGPU" + camel(k)
        w(f"struct {cname} {{")
        if v["category"] == "callback info" or v.get("extensible") in ("in", "out"):
            w("    WGPUChainedStruct * nextInChain;")
        if v.get("chained"):
            w("    WGPUChainedStruct chain;")
        for m in v["members"]:
            if not enabled(m):
                continue
            w(f"    {self.decl(m)};")
        if v["category"] == "callback info":
            w("    void* userdata1;")
            w("    void* userdata2;")
        w("};")
        w()


    def names(self):
        out = ["// Every name webgpu.h declares, as X-macros; written by gen_webgpu_h.py --names."]
        for k, v in self.items("enum"):
            for e in v["values"]:
                if enabled(e):
                    out.append(f"WGPU_ENUM(WGPU{camel(k)}, {camel(e['name'])})")
        for k, v in self.items("bitmask"):
            for e in v["values"]:
                if enabled(e):
                    out.append(f"WGPU_BITMASK(WGPU{camel(k)}, {camel(e['name'])})")
        for k, v in self.items("structure") + self.items("callback info"):
            cname = "WGPU" + camel(k)
            out.append(f"WGPU_STRUCT({cname})")
            fields = []
            if v["category"] == "callback info" or v.get("extensible") in ("in", "out"):
                fields.append("nextInChain")
            if v.get("chained"):
                fields.append("chain")
            fields += [member_name(m["name"]) for m in v["members"] if enabled(m)]
            if v["category"] == "callback info":
                fields += ["userdata1", "userdata2"]
            out += [f"WGPU_FIELD({cname}, {f})" for f in fields]
        for k, v in self.items("callback function") + self.items("function pointer"):
            out.append(f"WGPU_CALLBACK({'WGPUProc' if k == 'proc' else 'WGPU' + camel(k)})")
        for line in self.run().splitlines():
            if line.startswith(("WGPU", "void", "size_t", "uint", "int", "float", "double")) and "(" in line and not line.startswith("typedef"):
                name = line.split("(")[0].split()[-1].lstrip("*")
                if name.startswith("wgpu"):
                    out.append(f"WGPU_FUNC({name})")
        return "\n".join(out) + "\n"


if __name__ == "__main__":
    names = sys.argv[1] == "--names"
    with open(sys.argv[-1]) as f:
        gen = Gen(json.load(f))
        sys.stdout.write(gen.names() if names else gen.run())
