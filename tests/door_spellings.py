"""Spellings that enter native code other than through the shared layer.

A thread counted in at its outermost native frame is parked, whatever host
code it reaches from there, if interpreter exit ends it; so what must never
be written in a module source is a way into native code that is not counted
in: a callable, slot, callback or thread made by hand. The shared layer
(native/common/vantry/) makes each of those from a body that runs through
the exit door, and is the one place allowed to spell them.

Each entry: (name, pattern, why it is refused). Patterns are regular
expressions matched against the source with comments and string literals
blanked out.
"""

REFUSED = [
    ("nb::cpp_function", r"\bcpp_function\b",
     "a nanobind callable whose body is not counted in; use guarded_function, def_function or "
     "class_builder"),
    ("nanobind def", r"\.def(?:_\w+)?\s*\(",
     "m.def/.def_static/.def_prop_* bind bodies that are not counted in; use def_function or "
     "class_builder"),
    ("nanobind class", r"\bnb::(?:class_|enum_)\s*<",
     "a nanobind type whose methods, slots and destructor are entered uncounted; hosts "
     "subclass real Python classes made through class_builder"),
    ("nanobind binding helper", r"\bnb::(?:make_(?:key_|value_)?iterator|bind_vector|bind_map)\b",
     "makes a nanobind type whose __next__ or methods are entered uncounted"),
    ("nanobind exception translator", r"\bregister_exception_translator\b",
     "runs native code in nanobind's dispatcher, after the entry point has counted itself out"),
    ("a cast lambda", r"\bnb::cast\s*\(\s*\[",
     "casting a lambda makes an uncounted nanobind callable"),
    ("raw C function object", r"\b(?:PyCFunction_New(?:Ex)?|PyCMethod_New|PyDescr_New\w*|"
     r"PyModule_AddFunctions)\s*\(",
     "wraps a C function that is not made by the layer; use fast_method_def and class_builder"),
    ("method table entry", r"\bPyMethodDef\b(?!\s*\*)"
     r"(?!\s+[\w#]+\s*=\s*(?:vantry::)?(?:fast_method_def|fast_keywords_method_def|"
     r"class_getitem_method)\s*<)",
     "a PyMethodDef whose function is not one of the layer's guarded wrappers; initialise it "
     "with fast_method_def, fast_keywords_method_def or class_getitem_method"),
    ("method function assignment", r"\.ml_meth\s*=(?!=)",
     "puts an unguarded function into a method table"),
    ("getter/setter table", r"\bPyGetSetDef\b",
     "getters and setters are entered uncounted; use class_builder.property"),
    ("type slot assignment", r"\btp_\w+\s*=(?!=)",
     "a slot assigned by hand is entered uncounted; use set_hash_and_compare or a layer helper"),
    ("type slot table", r"\bPy_(?:tp|nb|mp|sq|am|bf)_\w+\b|\bPyType_Slot\b|"
     r"\bPy(?:Number|Mapping|Sequence|Async|Buffer)Methods\s+\w+\s*=",
     "slots of a type made by hand are entered uncounted"),
    ("type from a spec", r"\bPyType_(?:FromSpec\w*|FromMetaclass|Ready)\s*\(",
     "a type made by hand carries slots and a deallocator that are entered uncounted"),
    ("vectorcall assignment", r"\bvectorcall\s*=(?!=)|\bPyFunction_SetVectorcall\b",
     "an unguarded vectorcall function"),
    ("capsule destructor", r"\bnb::capsule\s*\([^;()]*(?:\([^;()]*\)[^;()]*)*,"
     r"|\bPyCapsule_(?:SetDestructor|New\s*\([^;]*,[^;]*,\s*(?!nullptr|NULL)\w)",
     "a capsule's destructor runs native code when a host drops the capsule, on any thread"),
    ("weak reference callback",
     r"\bPyWeakref_New(?:Ref|Proxy)\s*\([^;]*,(?!\s*(?:nullptr|NULL|Py_None)\s*\))"
     r"|\bnb::weakref\s*\([^;]*,",
     "a native weak reference callback runs when the referent dies, on any thread"),
    ("process exit hook", r"\bPy_AtExit\b|(?<![\w.>])(?:std::)?(?:at_quick_exit|atexit)\s*\(|"
     r"\b__cxa_atexit\b",
     "runs native code after the interpreter is gone; the door's own exit handler is the "
     "layer's"),
    ("fork hook", r"\bpthread_atfork\b|\bPyOS_AfterFork\w*\b|\bregister_at_fork\b",
     "fork handlers are the layer's (install_exit_guard) or registered through a guarded "
     "function"),
    ("native thread", r"\bPyThread_start_new_thread\b|\bstd::(?:thread|jthread|async)\b|"
     r"\bpthread_create\b|\bPyGILState_Ensure\b",
     "a thread that enters the interpreter from native code is never counted in; threads are "
     "the host's threading.Thread running a guarded function"),
    ("interpreter hook", r"\bPyEval_Set(?:Profile|Trace)\w*\b|\bPy_AddPendingCall\b|"
     r"\bPy(?:Dict|Type|Code|Function)_AddWatcher\b|\bPyUnstable_\w*Watcher\b",
     "the interpreter calls such a hook from wherever it is, outside any entry point"),
    ("signal handler", r"(?<![\w.>])(?:std::)?signal\s*\(|(?<![\w.>])sigaction\s*\(|"
     r"\bPyOS_setsig\b",
     "a native signal handler runs on any thread at any time"),
    ("raw module init", r"\bNB_MODULE\s*\(|\bPyInit_\w+|\bPyModuleDef\b",
     "a module's load is counted in by VANTRY_MODULE only"),
]

# Spellings kept on purpose, each with its reason: (source, refused name, the
# line as written) -> why it is safe.
ALLOWED = {
    ("native/workflow/quisten.cpp", "type slot table", "{Py_tp_hash, (void *) probe_hash},"):
        "the hash probe answers from its own fields and runs no host code; it is only ever "
        "met inside a counted call",
    ("native/workflow/quisten.cpp", "type slot table",
     "{Py_tp_richcompare, (void *) probe_richcompare},"):
        "the hash probe's comparison notes what it met and runs no host code",
    ("native/workflow/quisten.cpp", "type slot table", "PyType_Slot probe_slots[] = {"):
        "the hash probe's slot table (see its two slots)",
    ("native/workflow/quisten.cpp", "type from a spec",
     "nb::object probe_type = checked(PyType_FromSpec(&probe_spec));"):
        "the hash probe's type, made at load from the slots above",
}
