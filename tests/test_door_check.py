"""The door check: native code is entered only through the shared layer.

Reads every native source outside the shared layer and refuses the
spellings listed in door_spellings.py (a callable, slot, callback, hook or
thread made by hand, which interpreter exit could find a thread inside
without the thread being counted in), and any module function that
re-spells one of the layer's helpers.
"""

import re
from pathlib import Path

import pytest

from door_spellings import ALLOWED, REFUSED

ROOT = Path(__file__).resolve().parents[1]
NATIVE = ROOT / "native"
LAYER = NATIVE / "common" / "vantry"


def module_sources():
    return sorted(p for p in NATIVE.rglob("*") if p.suffix in (".cpp", ".h", ".hpp", ".cc")
                  and LAYER not in p.parents)


def code_only(text):
    """`text` with comments and the insides of string and character
    literals blanked (newlines kept, so positions and lines stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum()
                                                                  or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) + len(m.group(1)) + 2
            out.append('R"' + re.sub(r"[^\n]", " ", text[i + 2:end - 1]) + '"')
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + re.sub(r"[^\n]", " ", text[i + 1:j]) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def refused_in(path_name, text):
    """(line number, refused name, line) of each refused spelling in `text`
    that ALLOWED does not keep."""
    code = code_only(text)
    lines = text.splitlines()
    found = []
    for name, pattern, _why in REFUSED:
        for m in re.finditer(pattern, code):
            line_no = code.count("\n", 0, m.start()) + 1
            line = lines[line_no - 1].strip()
            if (path_name, name, line) not in ALLOWED:
                found.append((line_no, name, line))
    return found


# A function defined at namespace scope: the code is written with unindented
# namespaces, so a definition starts at the line's first column.
DEFINITION = re.compile(
    r"^(?:template\s*<[^;{]*?>\s*)?(?:(?:inline|static|constexpr|\[\[\w+\]\])\s+)*"
    r"(?!return\b|else\b|namespace\b|using\b|typedef\b)[A-Za-z_][\w:<>,*& ]*?[\s*&]"
    r"(?P<name>[A-Za-z_]\w*)\s*\((?P<params>[^;{}]*?)\)\s*(?:const\s*)?(?:noexcept\s*)?"
    r"(?:->\s*[\w:<>]+\s*)?\{",
    re.M)


def defined_functions(text):
    return {m.group("name") for m in DEFINITION.finditer(code_only(text))
            if m.group("name") != "operator"}


def layer_functions():
    names = set()
    for header in LAYER.glob("*.h"):
        names |= defined_functions(header.read_text())
    return names


def rel(path):
    return path.relative_to(ROOT).as_posix()


@pytest.mark.parametrize("path", module_sources(), ids=rel)
def test_module_enters_only_through_the_layer(path):
    found = refused_in(rel(path), path.read_text())
    assert not found, "\n".join(
        f"{rel(path)}:{line_no}: {name}: {line}" for line_no, name, line in found)


@pytest.mark.parametrize("path", module_sources(), ids=rel)
def test_module_does_not_respell_a_layer_helper(path):
    respelled = defined_functions(path.read_text()) & layer_functions()
    assert not respelled, f"{rel(path)} defines its own {sorted(respelled)}"


def test_every_allowed_spelling_is_still_there():
    # An exception that no longer matches anything is a stale hole.
    for (path_name, name, line), _why in ALLOWED.items():
        text = (ROOT / path_name).read_text()
        assert any(n == name and l == line
                   for _no, n, l in refused_in("", text)), (path_name, name, line)


def test_the_door_stands_below_the_layer():
    # The rest of the layer builds on the door; the door builds on nothing
    # of the layer.
    includes = re.findall(r'#include\s*[<"]([^>"]+)[>"]',
                          (LAYER / "exit_guard.h").read_text())
    assert not [i for i in includes if "vantry" in i or i.endswith((".h", ".hpp"))
                and Path(LAYER / i).exists()], includes
    assert "#include \"exit_guard.h\"" in (LAYER / "common.h").read_text()


@pytest.mark.parametrize("source, refused", [
    ("nb::object f = nb::cpp_function([](nb::handle h) { return h; });", "nb::cpp_function"),
    ("    m.def(\"f\", &f);", "nanobind def"),
    ("nb::class_<Foo>(m, \"Foo\");", "nanobind class"),
    ("PyObject *f = PyCFunction_New(&def, nullptr);", "raw C function object"),
    ("PyMethodDef defs[] = {{\"f\", (PyCFunction) f, METH_NOARGS, nullptr}, {}};",
     "method table entry"),
    ("PyMethodDef def = {\"f\", (PyCFunction) f, METH_FASTCALL, nullptr};",
     "method table entry"),
    ("PyMethodDef def = PyMethodDef{\"f\", (PyCFunction) f, METH_FASTCALL, nullptr};",
     "method table entry"),
    ("type->tp_hash = my_hash;", "type slot assignment"),
    ("PyType_Slot slots[] = {{Py_tp_call, (void *) call}, {0, nullptr}};", "type slot table"),
    ("m.attr(\"c\") = nb::capsule(ptr, [](void *p) noexcept { delete (int *) p; });",
     "capsule destructor"),
    ("PyObject *r = PyWeakref_NewRef(obj, callback);", "weak reference callback"),
    ("Py_AtExit(cleanup);", "process exit hook"),
    ("PyThread_start_new_thread(run, nullptr);", "native thread"),
    ("std::thread worker([] { work(); });", "native thread"),
    ("pthread_atfork(nullptr, nullptr, child);", "fork hook"),
    ("NB_MODULE(thing, m) { }", "raw module init"),
])
def test_the_check_refuses_a_planted_spelling(source, refused):
    assert refused in {name for _no, name, _line in refused_in("planted.cpp", source)}


@pytest.mark.parametrize("source", [
    "PyMethodDef class_getitem_def = class_getitem_method<&class_getitem>(\"doc\");",
    "PyMethodDef fn##_def = fast_keywords_method_def<&fn##_body>(method, doc)",
    "void request_method(class_builder &b, PyMethodDef *def);",
    "if (type->tp_new == PyBaseObject_Type.tp_new) {}",
    "held.ref = checked(PyWeakref_NewRef(alias.ptr(), nullptr));",
    "// a comment may say nb::cpp_function or m.def( freely",
    "const char *doc = \"nb::class_<X> in a docstring\";",
    "s.signal(x); lock.atexit(y);",
])
def test_the_check_lets_the_layer_spellings_pass(source):
    assert refused_in("planted.cpp", source) == []


def test_the_check_refuses_a_respelled_helper():
    planted = ("namespace {\n\nnb::object mapping_get(nb::handle m, nb::handle k) {\n"
               "    return nb::none();\n}\n\n}\n")
    assert "mapping_get" in defined_functions(planted) & layer_functions()
    assert {"get_attr", "invoke", "require_text", "mapping_get", "dict_get",
            "guarded"} <= layer_functions()
