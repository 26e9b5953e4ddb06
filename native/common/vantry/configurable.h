// What the configurable modules share about `OstrelData` classes: reading a
// class's sub-field descriptors and telling configurable values apart,
// with the base operations' own answers computed in C++ when a class has
// not replaced them.
//
// A module that reads configurables keeps one `configurable_access` in its
// state and binds it to `OstrelData` once that class is known.
#pragma once

#include "generic_cache.h"
#include "pyops.h"
#include "records.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantry {

/// One record field as the record operations read it.
struct field_info {
    nb::object descriptor;
    nb::object name;
    nb::object hint;  // the resolved annotation; null: use the descriptor's `type`
    bool init;
};

/// A class's record fields with their resolved annotations.
struct record_plan {
    nb::object descriptors;  // what get_subfield_descriptors gave
    std::vector<field_info> fields;
    nb::object names;  // every field name, as a frozenset
};

class configurable_access {
public:
    record_support rec;

    /// Binds to `OstrelData`, whose own operations the fast paths stand for.
    void bind(nb::handle ostrel) {
        ostrel_ = nb::borrow(ostrel);
        own_descriptors_ = own_entry(ostrel, descriptors_name_);
        abc_token_ = import_from("abc", "get_cache_token");
        // The shortcut holds only while OstrelData's metaclass answers the
        // two tests with the stock abstract-base functions.
        nb::object abc_meta = import_from("abc", "ABCMeta");
        abc_instancecheck_ = import_from("_abc", "_abc_instancecheck");
        abc_subclasscheck_ = import_from("_abc", "_abc_subclasscheck");
        stock_abc_ = Py_TYPE(ostrel.ptr()) == (PyTypeObject *) abc_meta.ptr() &&
                     import_from("abc", "_abc_instancecheck").is(abc_instancecheck_);
    }

    nb::handle ostrel() const { return ostrel_; }

    /// The base `get_subfield_descriptors`: the record fields of a record
    /// class, else a new empty list.
    nb::object own_descriptors(nb::handle cls) const {
        nb::object table = find_attr(cls, rec.fields_attr);
        if (!table.is_valid())
            return checked(PyList_New(0));
        return rec.fields_of_table(table);
    }

    /// `cls.get_subfield_descriptors()`, through whatever the class offers.
    nb::object descriptors(nb::handle cls) const {
        if (PyType_Check(cls.ptr()) &&
            _PyType_Lookup((PyTypeObject *) cls.ptr(), descriptors_name_.ptr()) ==
                own_descriptors_.ptr())
            return own_descriptors(cls);
        return checked(host_api(PyObject_CallMethodNoArgs, cls.ptr(), descriptors_name_.ptr()));
    }

    // -----------------------------------------------------------------------
    // Record plans
    //
    // What a class's record fields and resolved annotations are cannot
    // change unless the class, one of its bases, its field table or one of
    // their annotation dictionaries changes. A plan is kept per class with
    // the marks of all of those (the class's method-cache version tag, which
    // any attribute change of the class or a base renews, and the versions
    // of the dictionaries), and is rebuilt when any mark differs. Field
    // descriptors are taken as fixed once the class is made, as the
    // generated constructor takes them: their names and constructor flags
    // are kept, their defaults and metadata are read on every call.
    // Annotations that need the host's resolution (texts, aliases) are kept
    // only while the globals that their evaluation read stay unchanged, and
    // annotations that cannot be resolved are asked for again every time.

    /// The resolved annotations of `cls`, as class_hints::resolve gives them.
    /// Annotations that only the host can resolve (texts, aliases) are kept
    /// too, with the marks of what their evaluation read: the modules'
    /// globals of the classes along the resolution order and the builtins.
    nb::object hints_of(nb::handle cls) {
        std::shared_ptr<const cached_plan> entry = cached(cls);
        if (!entry)
            return hints_.resolve(cls);
        if (entry->hints.is_valid())
            return entry->hints;
        if (auto known = entry->host; known && host_still_valid(*known))
            return known->hints;

        auto *type = (PyTypeObject *) cls.ptr();
        auto fresh = std::make_shared<host_hints>();
        if (!reads_names_only(type) || !module_marks(type, *fresh))
            return hints_.resolve(cls);
        nb::object hints = hints_.host(cls);
        if (!hints.is_valid())
            return checked(PyDict_New());  // unresolved: asked again next time
        // Evaluating the annotations may have changed what they read.
        if (!host_still_valid(*fresh) || !still_valid(*entry, cls))
            return hints;
        fresh->hints = hints;
        if (entry->table.is_valid())
            fresh->plan = build_plan(rec.fields_of_table(entry->table), hints);
        entry->host = fresh;
        return hints;
    }

    /// The plan of `cls`: its sub-field descriptors (through an override of
    /// get_subfield_descriptors when the class has one) with their names,
    /// annotations (from `hints`) and constructor flags.
    std::shared_ptr<const record_plan> plan_of(nb::handle cls, nb::handle hints) {
        if (!uses(cls, descriptors_name_, own_descriptors_))
            return build_plan(
                checked(host_api(PyObject_CallMethodNoArgs, cls.ptr(), descriptors_name_.ptr())), hints);
        std::shared_ptr<const cached_plan> entry = cached(cls);
        if (entry && entry->plan && entry->hints.is(hints))
            return entry->plan;
        if (entry && entry->host && entry->host->plan && entry->host->hints.is(hints))
            return entry->host->plan;
        return build_plan(own_descriptors(cls), hints);
    }

    /// The plan of a class that keeps the base get_subfield_descriptors,
    /// without annotations; null when the class replaces that operation.
    std::shared_ptr<const record_plan> own_plan(nb::handle cls) {
        if (!uses(cls, descriptors_name_, own_descriptors_))
            return nullptr;
        std::shared_ptr<const cached_plan> entry = cached(cls);
        if (entry && entry->plan)
            return entry->plan;
        nb::object no_hints = checked(PyDict_New());
        return build_plan(own_descriptors(cls), no_hints);
    }

    nb::object field_type(const field_info &f) const {
        return f.hint.is_valid() ? f.hint : get_attr(f.descriptor, rec.type);
    }

    /// `isinstance(value, OstrelData)`, registration included. Real
    /// subclasses answer at once; the interpreter's own classes (which only
    /// a registration can make configurable) keep their answer until the
    /// next registration anywhere changes the abstract-base cache token,
    /// exactly as the host's negative cache does; other classes ask the
    /// host's abstract-base test.
    bool is_configurable(nb::handle value) {
        PyTypeObject *tp = Py_TYPE(value.ptr());
        if (PyType_IsSubtype(tp, (PyTypeObject *) ostrel_.ptr()))
            return true;
        if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE)
            return instance_test(value);
        nb::object token = checked(host_api(PyObject_CallNoArgs, abc_token_.ptr()));
        int same = token_.is_valid()
                       ? host_api(PyObject_RichCompareBool, token.ptr(), token_.ptr(), Py_EQ)
                       : 0;
        if (same < 0)
            throw_pending();
        if (!same) {
            static_answers_.clear();
            token_ = token;
        }
        for (auto &[known, answer] : static_answers_)
            if (known == tp)
                return answer;
        bool answer = instance_test(value);
        static_answers_.emplace_back(tp, answer);
        return answer;
    }

    /// `issubclass(cls, OstrelData)` for a class, registration included.
    bool is_configurable_class(nb::handle cls) const {
        if (PyType_Check(cls.ptr()) &&
            PyType_IsSubtype((PyTypeObject *) cls.ptr(), (PyTypeObject *) ostrel_.ptr()))
            return true;
        if (!stock_abc_)
            return is_subclass(cls, ostrel_);
        return truthy(invoke(abc_subclasscheck_, {ostrel_, cls}));
    }

    /// The entry `name` of `cls`'s own namespace (borrowed by the class).
    static nb::object own_entry(nb::handle cls, nb::handle name) {
        nb::object ns = checked(PyType_GetDict((PyTypeObject *) cls.ptr()));
        PyObject *entry = host_api(PyDict_GetItemWithError, ns.ptr(), name.ptr());
        if (!entry) {
            if (PyErr_Occurred())
                throw_pending();
            raise_builtin(PyExc_AttributeError, "%U", name.ptr());
        }
        return nb::borrow(entry);
    }

    /// True when `cls` answers `name` with the very entry `entry`.
    static bool uses(nb::handle cls, nb::handle name, nb::handle entry) {
        return PyType_Check(cls.ptr()) &&
               _PyType_Lookup((PyTypeObject *) cls.ptr(), name.ptr()) == entry.ptr();
    }

private:
    /// The host's test; when `OstrelData`'s metaclass is the stock
    /// abstract-base metaclass, its `__instancecheck__` is a Python frame
    /// around `_abc._abc_instancecheck`, which is called directly.
    bool instance_test(nb::handle value) const {
        if (stock_abc_)
            return truthy(invoke(abc_instancecheck_, {ostrel_, value}));
        return is_instance(value, ostrel_);
    }

    /// Hints that the host resolved, with what their evaluation read.
    struct host_hints {
        nb::object hints;
        std::shared_ptr<const record_plan> plan;
        struct module_mark {
            nb::object name, module, globals;
            uint64_t version;
        };
        std::vector<module_mark> modules;
        uint64_t builtins_version;
    };

    struct cached_plan {
        nb::object ref;  // weak reference to the class
        unsigned int type_tag;
        nb::object table;  // the field table, or null
        uint64_t table_version;
        std::vector<std::pair<nb::object, uint64_t>> annotations;
        nb::object hints;  // null: resolved by the host on every call
        std::shared_ptr<const record_plan> plan;  // null: not a record class
        mutable std::shared_ptr<const host_hints> host;
    };

    /// The globals that the host's evaluation of annotations reads: those of
    /// each class's module as `sys.modules` holds it, and the builtins.
    bool module_marks(PyTypeObject *type, host_hints &out) const {
        nb::object held_mro = nb::borrow(type->tp_mro);  // reading may rebase the class
        PyObject *mro = held_mro.ptr();
        if (!mro || !PyTuple_Check(mro))
            return false;
        PyObject *modules = PyImport_GetModuleDict();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            nb::object name = find_attr(PyTuple_GET_ITEM(mro, i), module_name_);
            if (!name.is_valid() || !PyUnicode_CheckExact(name.ptr()))
                return false;
            bool seen = false;
            for (auto &mark : out.modules)
                seen = seen || mark.name.equal(name);
            if (seen)
                continue;
            PyObject *module = host_api(PyDict_GetItemWithError, modules, name.ptr());
            if (!module && PyErr_Occurred())
                throw_pending();
            typename host_hints::module_mark mark{name, nb::borrow(module), nb::object(), 0};
            if (module) {
                mark.globals = find_attr(module, dict_name_);
                if (!mark.globals.is_valid() || !PyDict_CheckExact(mark.globals.ptr()))
                    return false;
                mark.version = detail::dict_version(mark.globals.ptr());
            }
            out.modules.push_back(std::move(mark));
        }
        out.builtins_version = detail::dict_version(builtins_.ptr());
        return true;
    }

    /// True when evaluating the class's annotations reads names only: the
    /// marked globals, the builtins and the class namespaces then cover all
    /// that their resolution depends on. A text that is more than names,
    /// subscripts and unions ("mod.Thing", "pick()", "table['k']") reads
    /// another object, which no mark covers, so such hints are asked of the
    /// host on every call.
    bool reads_names_only(PyTypeObject *type) const {
        return annotations_along_mro(type, [&](PyObject *ann) {
            Py_ssize_t pos = 0;
            PyObject *name, *value;
            while (PyDict_Next(ann, &pos, &name, &value)) {
                nb::object held = nb::borrow(value);  // a lookup below may change the table
                if (!names_only(held, 0))
                    return false;
            }
            return true;
        });
    }

    bool names_only(nb::handle ann, int depth) const {
        if (PyType_Check(ann.ptr()) || ann.is_none())
            return true;
        if (PyUnicode_Check(ann.ptr()))
            return names_and_subscripts(ann);
        if (depth > 8)
            return false;
        // A forward reference by its text; an alias by its arguments, which
        // the host evaluates in turn.
        if (nb::object text = find_attr(ann, forward_arg_name_); text.is_valid())
            return names_only(text, depth + 1);
        nb::object args = find_attr(ann, args_name_);
        if (!args.is_valid() || !PyTuple_Check(args.ptr()))
            return true;
        for (nb::handle arg : args)
            if (!names_only(arg, depth + 1))
                return false;
        return true;
    }

    static bool names_and_subscripts(nb::handle text) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 ch = PyUnicode_READ_CHAR(text.ptr(), i);
            if (!Py_UNICODE_ISALNUM(ch) && ch != '_' && ch != ' ' && ch != '[' && ch != ']' &&
                ch != ',' && ch != '|')
                return false;
        }
        return true;
    }

    bool host_still_valid(const host_hints &known) const {
        if (detail::dict_version(builtins_.ptr()) != known.builtins_version)
            return false;
        PyObject *modules = PyImport_GetModuleDict();
        for (auto &mark : known.modules) {
            PyObject *module = host_api(PyDict_GetItemWithError, modules, mark.name.ptr());
            if (!module && PyErr_Occurred())
                throw_pending();
            if (module != mark.module.ptr())
                return false;
            if (module && detail::dict_version(mark.globals.ptr()) != mark.version)
                return false;
        }
        return true;
    }

    std::shared_ptr<const record_plan> build_plan(nb::handle descriptors, nb::handle hints) const {
        auto plan = std::make_shared<record_plan>();
        plan->descriptors = nb::borrow(descriptors);
        nb::object names = checked(PySet_New(nullptr));
        for (nb::handle f : descriptors) {
            field_info info;
            info.descriptor = nb::borrow(f);
            info.name = get_attr(f, rec.name);
            info.init = rec.takes_init(f);
            PyObject *hint = host_api(PyDict_GetItemWithError, hints.ptr(), info.name.ptr());
            if (!hint && PyErr_Occurred())
                throw_pending();
            if (hint)
                info.hint = nb::borrow(hint);
            if (PySet_Add(names.ptr(), info.name.ptr()))
                throw_pending();
            plan->fields.push_back(std::move(info));
        }
        plan->names = checked(PyFrozenSet_New(names.ptr()));
        return plan;
    }

    /// The annotation dictionaries along the class's resolution order.
    bool annotation_marks(PyTypeObject *type,
                          std::vector<std::pair<nb::object, uint64_t>> &out) const {
        return annotations_along_mro(type, [&](PyObject *ann) {
            out.emplace_back(nb::borrow(ann), detail::dict_version(ann));
            return true;
        });
    }

    bool still_valid(const cached_plan &entry, nb::handle cls) const {
        auto *type = (PyTypeObject *) cls.ptr();
        if (PyWeakref_GetObject(entry.ref.ptr()) != cls.ptr() || type->tp_version_tag != entry.type_tag)
            return false;
        if (entry.table.is_valid() && detail::dict_version(entry.table.ptr()) != entry.table_version)
            return false;
        for (auto &[ann, version] : entry.annotations)
            if (detail::dict_version(ann.ptr()) != version)
                return false;
        return true;
    }

    /// The valid cached plan of `cls`, made now when there is none; null
    /// when the class cannot be cached.
    std::shared_ptr<const cached_plan> cached(nb::handle cls) {
        if (!PyType_Check(cls.ptr()))
            return nullptr;
        auto *type = (PyTypeObject *) cls.ptr();
        if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE))
            return nullptr;
        if (auto it = plans_.find(type); it != plans_.end() && still_valid(*it->second, cls))
            return it->second;
        if (!PyUnstable_Type_AssignVersionTag(type))
            return nullptr;

        auto entry = std::make_shared<cached_plan>();
        entry->type_tag = type->tp_version_tag;
        if (!annotation_marks(type, entry->annotations))
            return nullptr;
        nb::object table = find_attr(cls, rec.fields_attr);
        if (table.is_valid()) {
            if (!PyDict_CheckExact(table.ptr()))
                return nullptr;
            entry->table = table;
            entry->table_version = detail::dict_version(table.ptr());
        }
        entry->hints = hints_.fast(cls);
        if (table.is_valid()) {
            nb::object hints = entry->hints.is_valid() ? entry->hints : checked(PyDict_New());
            entry->plan = build_plan(rec.fields_of_table(table), hints);
        }
        // Reading the class may have run code that changed it.
        if (type->tp_version_tag != entry->type_tag)
            return nullptr;
        entry->ref = checked(PyWeakref_NewRef(cls.ptr(), nullptr));
        if (plans_.size() >= sweep_at_)
            sweep();
        // A replaced plan is released after the table is consistent again:
        // releasing it may run code that comes back here.
        std::shared_ptr<const cached_plan> old = std::move(plans_[type]);
        plans_[type] = entry;
        return entry;
    }

    /// Drops the plans of classes that are gone. Resolved annotations may
    /// refer back to their class (a record that nests itself), which keeps
    /// it alive from here, out of the collector's sight; so the number of
    /// plans is bounded, and past that bound every plan is dropped.
    void sweep() {
        std::vector<std::shared_ptr<const cached_plan>> gone;
        for (auto it = plans_.begin(); it != plans_.end();) {
            if (PyWeakref_GetObject(it->second->ref.ptr()) == Py_None) {
                gone.push_back(std::move(it->second));
                it = plans_.erase(it);
            } else {
                ++it;
            }
        }
        if (plans_.size() > max_plans) {
            for (auto &entry : plans_)
                gone.push_back(std::move(entry.second));
            plans_.clear();
        }
        sweep_at_ = std::max<size_t>(64, plans_.size() * 2);
    }

    static constexpr size_t max_plans = 1024;

    nb::object ostrel_, own_descriptors_, abc_token_, token_;
    nb::object abc_instancecheck_, abc_subclasscheck_;
    bool stock_abc_ = false;
    nb::str descriptors_name_ = intern("get_subfield_descriptors");
    class_hints hints_;
    nb::str module_name_ = intern("__module__");
    nb::str dict_name_ = intern("__dict__");
    nb::str forward_arg_name_ = intern("__forward_arg__");
    nb::str args_name_ = intern("__args__");
    nb::object builtins_ = nb::module_::import_("builtins").attr("__dict__");
    std::unordered_map<PyTypeObject *, std::shared_ptr<const cached_plan>> plans_;
    size_t sweep_at_ = 64;
    // Static types never move or die, so their addresses are stable keys.
    std::vector<std::pair<PyTypeObject *, bool>> static_answers_;
};

}  // namespace vantry
