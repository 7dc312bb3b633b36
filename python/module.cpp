// The CPython extension module trov._native: argument binding and
// conversion, Arrow in and out, and the mapping of failures to exceptions.
// Every entry point runs its body through `guarded`, which turns C++
// exceptions into Python ones; no C++ exception crosses into the interpreter.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "model/arrow.hpp"
#include "model/byte_format.hpp"
#include "model/random_forest.hpp"
#include "model/table.hpp"
#include "python/binding.hpp"

namespace {

using trov_arrow::ArrowError;
using trov_arrow::ExportedArray;
using trov_arrow::ExportedTable;
using trov_arrow::ImportedArray;
using trov_arrow::Table;

using namespace binding;

// The RandomForest type object, made once by PyInit__native and shared by every entry point that
// checks or builds a model. While it is null, model_of refuses every self.
PyObject* g_random_forest_type = nullptr;

// ---- argument binding -------------------------------------------------------

struct Signature {
  const char* callable;  // "RandomForest.predict"
  // Every parameter in signature order; slot j of bind's result belongs to names[j].
  std::vector<const char*> names;
  // The first `required` names must be given. Any later name may be left out, and its slot stays
  // null for the caller to fill with a default.
  std::size_t required;
  // The positional slots are the first names.size() - keyword_only names; bind refuses any
  // positional argument beyond them.
  std::size_t keyword_only = 0;  // the last names can only be given by keyword
};

// Joins names in the way CPython words its missing-argument errors: ["a"] gives 'a', ["a","b"]
// gives 'a' and 'b', and ["a","b","c"] gives 'a', 'b', and 'c'.
std::string join_missing(const std::vector<std::string>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Exactly two names take a bare " and ". Otherwise the last name is preceded by ", and " and
    // every earlier gap by ", ".
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += "'" + names[i] + "'";
  }
  return s;
}

/// Binds positional-or-keyword arguments by CPython's rules.
std::vector<PyObject*> bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  // `all` counts every slot, keyword-only ones included; they all start null, meaning "not given".
  const std::size_t all = sig.names.size();
  // With the training signature (31 names, 21 of them keyword-only), this is 10 positional slots.
  const std::size_t n = all - sig.keyword_only;  // positional slots
  std::vector<PyObject*> slots(all, nullptr);
  // Too many positionals. Example: n = 4 and required = 3 with 5 given gives "takes from 3 to 4
  // positional arguments but 5 were given".
  if (static_cast<std::size_t>(nargs) > n) {
    std::string msg = std::string(sig.callable) + "() takes ";
    if (sig.required == n) {
      msg += std::to_string(n);
    } else {
      msg += "from " + std::to_string(sig.required) + " to " + std::to_string(n);
    }
    // The singular "argument" is used only when there is exactly one slot and it is required;
    // "from 1 to 1" never occurs because that case takes the first branch.
    msg += " positional argument" + std::string(n == 1 && sig.required == n ? "" : "s") + " but " +
           std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    // throw_if_error after each PyErr_* here ends the call with the error just set, so no later
    // step runs.
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw_if_error();
  }
  // Positionals fill the leading slots in order. The check above guarantees nargs <= n, so they
  // never reach a keyword-only slot.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  // In the vectorcall layout, keyword values follow the positionals in `args` in kwnames order,
  // which is why value k is args[nargs + k].
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t size = 0;
    // A key that cannot be encoded as UTF-8 fails here with its own error, before any name is
    // compared.
    const char* name = PyUnicode_AsUTF8AndSize(key, &size);
    if (name == nullptr) throw_if_error();
    // Compared in full: a name with a NUL inside is no parameter's.
    const std::string_view given(name, static_cast<std::size_t>(size));
    // `idx == all` means "no such parameter"; the scan visits every name.
    std::size_t idx = all;
    for (std::size_t j = 0; j < all; ++j)
      if (given == sig.names[j]) idx = j;
    // %U formats the key object itself, so the message shows the name exactly as given.
    if (idx == all) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.callable,
                   key);
      throw_if_error();
    }
    // The slot was already filled, either by a positional argument or by an earlier keyword, so
    // the same parameter was given twice.
    if (slots[idx] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.callable,
                   name);
      throw_if_error();
    }
    slots[idx] = args[nargs + k];
  }
  std::vector<std::string> missing;
  // Only the first `required` slots are checked, so every name without a default must come before
  // every name with one.
  for (std::size_t j = 0; j < sig.required; ++j)
    if (slots[j] == nullptr) missing.emplace_back(sig.names[j]);
  if (!missing.empty()) {
    // Example: if trees and seed are both missing, the message is "missing 2 required positional
    // arguments: 'trees' and 'seed'".
    const std::string msg = std::string(sig.callable) + "() missing " +
                            std::to_string(missing.size()) + " required positional argument" +
                            (missing.size() == 1 ? "" : "s") + ": " + join_missing(missing);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw_if_error();
  }
  // The slots hold borrowed references from the caller's args. They stay valid only for the
  // duration of the current call.
  return slots;
}

// ---- argument conversion ----------------------------------------------------

/// Re-raises a pending TypeError as "argument 'NAME': <text>".
[[noreturn]] void prefix_type_error(const char* name) {
  // Only a TypeError is reworded. Other errors, such as an OverflowError from a negative count,
  // propagate unchanged through throw_if_error below.
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type, *value, *tb;
    // The pending error is fetched and normalised so that `value` is an exception instance whose
    // str() is the original message.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The three fetched references are owned here and dropped once the reworded error has replaced
    // them.
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    // If str() itself fails, or its text cannot be encoded, the message falls back to an empty
    // text after the prefix.
    Ref text = Ref::steal(v ? PyObject_Str(v.get()) : nullptr);
    const char* s = text ? PyUnicode_AsUTF8(text.get()) : "";
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, s ? s : "");
  }
  // Reached with either the reworded TypeError or the untouched original error; this function
  // never returns.
  throw_if_error();
}

std::uint64_t to_u64(PyObject* o, const char* name) {
  // PyNumber_Index accepts int and anything with __index__, such as numpy integers, but refuses
  // float. So trees=2.0 becomes "argument 'trees': ...".
  Ref index = Ref::steal(PyNumber_Index(o));
  if (!index) prefix_type_error(name);
  // A negative or too-large value raises OverflowError here, and that error keeps its own wording.
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All-ones is also a valid result (2**64 - 1), so only a pending error marks a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_if_error();
  return v;
}

std::optional<std::uint64_t> to_opt_u64(PyObject* o, const char* name) {
  // A null slot (not given) and None both mean "no value".
  if (o == nullptr || o == Py_None) return std::nullopt;
  return to_u64(o, name);
}

/// None, or a (start, stop) pair of non-negative integers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> to_tree_range(PyObject* o,
                                                                     const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  // Only a list or a tuple of exactly two items is accepted; ranges, numpy arrays and other
  // sequences are refused.
  if (!(PyTuple_Check(o) || PyList_Check(o)) || PySequence_Size(o) != 2) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected None or (start, stop), got '%s'", name,
                 Py_TYPE(o)->tp_name);
    throw_if_error();
  }
  Ref start = check(PySequence_GetItem(o, 0));
  Ref stop = check(PySequence_GetItem(o, 1));
  // Start and stop pass through to_u64 unordered; this function does not compare them.
  return std::pair{to_u64(start.get(), name), to_u64(stop.get(), name)};
}

bool to_bool(PyObject* o, const char* name) {
  // A Python int such as 1 is refused; only True and False pass this check.
  if (PyBool_Check(o)) return o == Py_True;
  const char* tn = Py_TYPE(o)->tp_name;
  // Numpy's bool scalar is recognised by its type name under both its spellings, and its truth is
  // read with PyObject_IsTrue.
  if (std::strcmp(tn, "numpy.bool") == 0 || std::strcmp(tn, "numpy.bool_") == 0) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) throw_if_error();
    return t == 1;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'PyBool'", name,
               tn);
  // Ends with the TypeError just set; no value is returned.
  throw_if_error();
}

template <class T>
trov_arrow::Owned<T> take_capsule(PyObject* capsule, const char* capsule_name, const char* name) {
  // PyCapsule_IsValid checks both the capsule's name and that its pointer is non-null, so a
  // capsule of the wrong kind is refused here.
  if (!PyCapsule_IsValid(capsule, capsule_name)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a PyCapsule named '%s'", name,
                 capsule_name);
    throw_if_error();
  }
  auto* p = static_cast<T*>(PyCapsule_GetPointer(capsule, capsule_name));
  // GetPointer fails only with an error already set.
  if (p == nullptr) throw_if_error();
  // The capsule's struct is handed to Owned<T>::take; the capsule object is only read here.
  return trov_arrow::Owned<T>::take(p);
}

bool has_attr(PyObject* o, const char* attr) {
  // Only 1 counts as present. Any other outcome, including a failing attribute lookup, is treated
  // as absence, so a probe never raises.
  const int r = PyObject_HasAttrString(o, attr);
  return r == 1;
}

/// A decision column: an array, or a chunked array / series offered as a stream.
trov_arrow::ColumnArray read_column(PyObject* o, const char* name);

ImportedArray read_array(PyObject* o, const char* name) {
  // The PyCapsule protocol comes first. Called with no arguments, it exports the array in its own
  // type, requesting no schema.
  if (has_attr(o, "__arrow_c_array__")) {
    Ref pair = Ref::steal(PyObject_CallMethod(o, "__arrow_c_array__", nullptr));
    if (!pair) prefix_type_error(name);
    // The protocol's result is (schema capsule, array capsule); anything else is refused before
    // either capsule is touched.
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
      PyErr_Format(PyExc_TypeError, "argument '%s': __arrow_c_array__ must return a 2-tuple", name);
      throw_if_error();
    }
    ImportedArray out;
    // Each capsule is checked by its protocol name, so a swapped pair fails with a TypeError
    // naming the expected capsule.
    out.schema = take_capsule<ArrowSchema>(PyTuple_GET_ITEM(pair.get(), 0), "arrow_schema", name);
    out.array = take_capsule<ArrowArray>(PyTuple_GET_ITEM(pair.get(), 1), "arrow_array", name);
    return out;
  }
  // pyarrow's _export_to_c path takes the addresses of two structs to fill. `out`'s own structs
  // are passed as ints, and the exporter writes into them in place.
  if (has_attr(o, "_export_to_c")) {
    ImportedArray out;
    Ref a = check(PyLong_FromVoidPtr(out.array.get()));
    Ref s = check(PyLong_FromVoidPtr(out.schema.get()));
    Ref r = Ref::steal(PyObject_CallMethod(o, "_export_to_c", "OO", a.get(), s.get()));
    // Any exception from the exporter becomes this argument's error; `out` is then dropped unused.
    if (!r) prefix_type_error(name);
    return out;
  }
  PyErr_Format(PyExc_TypeError,
               "argument '%s': '%s' object is not an Arrow array (it has neither "
               "__arrow_c_array__ nor _export_to_c)",
               name, Py_TYPE(o)->tp_name);
  // Neither export method is present, so the TypeError above ends the call.
  throw_if_error();
}

Table read_table(PyObject* o, const char* name) {
  // A record batch exports itself as one struct array several times faster
  // than as a stream (which wraps it in a table first); anything else that
  // offers a stream is read as one.
  if (has_attr(o, "__arrow_c_array__") && has_attr(o, "__arrow_c_stream__")) {
    // read_array consumes the batch's export, so the stream path below asks the object again
    // rather than reusing this one.
    ImportedArray batch = read_array(o, name);
    // A released schema (release null) has no readable format, and the code then falls through to
    // the stream path.
    const char* format = batch.schema->release != nullptr ? batch.schema->format : nullptr;
    // "+s" is Arrow's format for a struct; a record batch exported as an array arrives as a struct
    // whose children are its columns.
    if (format != nullptr && std::string_view(format) == "+s")
      return Table::from_struct(std::move(batch));
  }
  if (has_attr(o, "__arrow_c_stream__")) {
    // None is passed as the requested schema, so the object exports the stream in its own schema.
    Ref capsule = Ref::steal(PyObject_CallMethod(o, "__arrow_c_stream__", "O", Py_None));
    if (!capsule) prefix_type_error(name);
    auto stream = take_capsule<ArrowArrayStream>(capsule.get(), "arrow_array_stream", name);
    return Table::from_stream(std::move(stream));
  }
  // A third path for a table-like object without a stream export: each column is exported on its
  // own and named from schema.names.
  if (has_attr(o, "num_columns") && has_attr(o, "schema") && has_attr(o, "column")) {
    Ref ncol_obj = Ref::steal(PyObject_GetAttrString(o, "num_columns"));
    if (!ncol_obj) prefix_type_error(name);
    // num_columns must already be an int; it is read directly, not converted through __index__.
    if (!PyLong_Check(ncol_obj.get())) {
      PyErr_Format(PyExc_ValueError, "argument '%s': num_columns must be an int, not '%s'", name,
                   Py_TYPE(ncol_obj.get())->tp_name);
      throw_if_error();
    }
    // A value too large for Py_ssize_t raises OverflowError here.
    const Py_ssize_t ncol = PyLong_AsSsize_t(ncol_obj.get());
    if (ncol == -1 && PyErr_Occurred()) throw_if_error();
    if (ncol < 0) {
      PyErr_Format(PyExc_ValueError, "argument '%s': num_columns must not be negative, got %zd",
                   name, ncol);
      throw_if_error();
    }
    Ref schema = Ref::steal(PyObject_GetAttrString(o, "schema"));
    if (!schema) prefix_type_error(name);
    Ref names = Ref::steal(PyObject_GetAttrString(schema.get(), "names"));
    if (!names) prefix_type_error(name);
    std::vector<ImportedArray> columns;
    std::vector<std::string> column_names;
    // Columns and names are paired by index i. Each column goes through read_array, so a column
    // that offers only a stream is refused.
    for (Py_ssize_t i = 0; i < ncol; ++i) {
      Ref col = Ref::steal(PyObject_CallMethod(o, "column", "n", i));
      if (!col) prefix_type_error(name);
      columns.push_back(read_array(col.get(), name));
      Ref n = Ref::steal(PySequence_GetItem(names.get(), i));
      if (!n) prefix_type_error(name);
      Py_ssize_t len = 0;
      // A name that is not a str, or cannot be encoded, raises an error reworded as this
      // argument's. Its full length is kept, NULs included.
      const char* s = PyUnicode_AsUTF8AndSize(n.get(), &len);
      if (s == nullptr) prefix_type_error(name);
      column_names.emplace_back(s, static_cast<std::size_t>(len));
    }
    // The names are assigned after the table is built from the columns alone, so they replace
    // whatever from_columns set.
    Table t = Table::from_columns(std::move(columns));
    t.names = std::move(column_names);
    return t;
  }
  PyErr_Format(PyExc_TypeError,
               "argument '%s': '%s' object is not an Arrow table (it has no __arrow_c_stream__ "
               "and is not a pyarrow record batch)",
               name, Py_TYPE(o)->tp_name);
  throw_if_error();
}

trov_arrow::ColumnArray read_column(PyObject* o, const char* name) {
  // The stream path is taken only for an object with a stream export but no single-array export,
  // such as a chunked array or a series. Anything offering both goes through read_array.
  if (!has_attr(o, "__arrow_c_array__") && !has_attr(o, "_export_to_c") &&
      has_attr(o, "__arrow_c_stream__")) {
    Ref capsule = Ref::steal(PyObject_CallMethod(o, "__arrow_c_stream__", "O", Py_None));
    if (!capsule) prefix_type_error(name);
    auto stream = take_capsule<ArrowArrayStream>(capsule.get(), "arrow_array_stream", name);
    // Chunks arrive one after another in the stream; ColumnArray::from_stream assembles the column
    // from them.
    return trov_arrow::ColumnArray::from_stream(std::move(stream));
  }
  return trov_arrow::ColumnArray::from_import(read_array(o, name));
}

// ---- results ----------------------------------------------------------------

Ref pyarrow() {
  // Found in sys.modules after the first call: a dictionary lookup instead
  // of the import machinery on every prediction.
  Ref name = check(PyUnicode_FromString("pyarrow"));
  // PyImport_GetModule returns a new reference if pyarrow is already loaded, or null. The null
  // comes with an error only when the lookup itself failed.
  Ref loaded = Ref::steal(PyImport_GetModule(name.get()));
  if (loaded) return loaded;
  if (PyErr_Occurred()) throw_if_error();
  // pyarrow is imported only on first use. A missing pyarrow surfaces here as ImportError through
  // check.
  return check(PyImport_ImportModule("pyarrow"));
}

Ref to_pyarrow_array(ExportedArray exported) {
  Ref pa = pyarrow();
  Ref array_cls = check(PyObject_GetAttrString(pa.get(), "Array"));
  // pyarrow's _import_from_c takes the two structs by address, passed as ints.
  Ref a = check(PyLong_FromVoidPtr(exported.array.get()));
  Ref s = check(PyLong_FromVoidPtr(exported.schema.get()));
  // pyarrow moves both structs out; the owners then only free the shells.
  return check(PyObject_CallMethod(array_cls.get(), "_import_from_c", "OO", a.get(), s.get()));
}

/// A named table as a pyarrow RecordBatch: exported as one struct array
/// whose schema carries the name, imported in one call.
Ref to_pyarrow_batch(ExportedTable table) {
  // The named table becomes one struct array whose schema carries the name, so pyarrow rebuilds it
  // as a RecordBatch in one call.
  ExportedArray batch = trov_arrow::export_record_batch(std::move(table));
  Ref pa = pyarrow();
  Ref batch_cls = check(PyObject_GetAttrString(pa.get(), "RecordBatch"));
  Ref a = check(PyLong_FromVoidPtr(batch.array.get()));
  Ref s = check(PyLong_FromVoidPtr(batch.schema.get()));
  // pyarrow moves both structs out; the owners then only free the shells.
  return check(PyObject_CallMethod(batch_cls.get(), "_import_from_c", "OO", a.get(), s.get()));
}

// ---- the RandomForest type --------------------------------------------------

struct PyRandomForest {
  // The wrapper's model is a heap object owned by the Python object. wrap_model sets it,
  // rf_dealloc deletes it, and model_of refuses an object whose model is still null.
  PyObject_HEAD trov_arrow::RandomForest* model;
};

PyObject* wrap_model(PyTypeObject* type, trov_arrow::RandomForest model) {
  // The model is moved to the heap before the Python object exists. If allocation fails, it is
  // deleted, so nothing outlives a failed call.
  auto* owned = new trov_arrow::RandomForest(std::move(model));
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) {
    delete owned;
    throw_if_error();
  }
  // tp_alloc zero-fills the object, so until this line runs its model pointer is null.
  reinterpret_cast<PyRandomForest*>(self)->model = owned;
  return self;
}

const trov_arrow::RandomForest& model_of(PyObject* self, const char* callable) {
  // PyObject_TypeCheck also accepts subclasses. If the type was never created, every object is
  // refused with the same TypeError.
  if (g_random_forest_type == nullptr ||
      !PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(g_random_forest_type))) {
    PyErr_Format(PyExc_TypeError, "%s() requires a 'RandomForest' object", callable);
    throw_if_error();
  }
  auto* m = reinterpret_cast<PyRandomForest*>(self)->model;
  // The model is null for an object that tp_alloc made but wrap_model never filled.
  if (m == nullptr) {
    PyErr_SetString(PyExc_ValueError, "RandomForest is not initialised");
    throw_if_error();
  }
  // The reference stays valid only while `self` is alive. Callers keep self (or its list)
  // referenced for as long as they use the model.
  return *m;
}

/// The whole text of a str argument, NULs included (nullopt for anything
/// else, with no Python error left set): an option's value is compared in
/// full, never up to its first NUL.
std::optional<std::string_view> str_value(PyObject* o) {
  Py_ssize_t size = 0;
  // A non-str, or a str whose text cannot be encoded (such as one with a lone surrogate), yields
  // null here.
  const char* s = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &size) : nullptr;
  if (s == nullptr) {
    // Any encoding error is cleared, so the caller can raise its own TypeError that names the
    // argument.
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(s, static_cast<std::size_t>(size));
}

/// The split criterion by its name: "gini", or "entropy" (also "log_loss",
/// scikit-learn's other name for it).
trov_arrow::FitParams::Criterion to_criterion(PyObject* o) {
  // Example: "gini" is accepted, "Gini" is a ValueError, b"gini" is a TypeError, and a str with an
  // embedded NUL never matches.
  const std::optional<std::string_view> name = str_value(o);
  if (!name) {
    PyErr_Format(PyExc_TypeError, "argument 'criterion': expected a str, got '%s'",
                 Py_TYPE(o)->tp_name);
    throw_if_error();
  }
  if (*name == "gini") return trov_arrow::FitParams::Criterion::Gini;
  // Both names select the same criterion; no other spelling is accepted.
  if (*name == "entropy" || *name == "log_loss") return trov_arrow::FitParams::Criterion::Entropy;
  PyErr_Format(PyExc_ValueError,
               "argument 'criterion': expected 'gini', 'entropy' or 'log_loss', got %R", o);
  throw_if_error();
}

/// `growth_rules`: "trov" (regression nodes of fewer than 5 drawn rows
/// are leaves) or "scikit-learn" (nodes split down to min_samples_split).
trov_arrow::GrowthLimits::Rules to_growth_rules(PyObject* o) {
  // The whole text is compared, so "trov " with a trailing space is a ValueError.
  const std::optional<std::string_view> name = str_value(o);
  if (!name) {
    PyErr_Format(PyExc_TypeError, "argument 'growth_rules': expected a str, got '%s'",
                 Py_TYPE(o)->tp_name);
    throw_if_error();
  }
  if (*name == "trov") return trov_arrow::GrowthLimits::Rules::Trov;
  if (*name == "scikit-learn") return trov_arrow::GrowthLimits::Rules::ScikitLearn;
  PyErr_Format(PyExc_ValueError,
               "argument 'growth_rules': expected 'trov' or 'scikit-learn', got %R", o);
  throw_if_error();
}

/// `splitter`: "best" (each tried column at its best split) or "random"
/// (at a split drawn at random: extremely randomized trees).
trov_arrow::GrowthLimits::Splitter to_splitter(PyObject* o) {
  // Only these two exact lowercase names are accepted.
  const std::optional<std::string_view> name = str_value(o);
  if (!name) {
    PyErr_Format(PyExc_TypeError, "argument 'splitter': expected a str, got '%s'",
                 Py_TYPE(o)->tp_name);
    throw_if_error();
  }
  if (*name == "best") return trov_arrow::GrowthLimits::Splitter::Best;
  if (*name == "random") return trov_arrow::GrowthLimits::Splitter::Random;
  PyErr_Format(PyExc_ValueError, "argument 'splitter': expected 'best' or 'random', got %R", o);
  throw_if_error();
}

/// `monotonic_cst`: None, a sequence of one integer per column (-1, 0 or
/// 1; checked against the table at training), or a dict of such integers
/// by column name.
std::optional<trov_arrow::FitParams::MonotonicConstraints> to_monotonic(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  // Converts one direction. Anything without __index__ is a TypeError naming `what`; a value
  // outside -1..1 is a ValueError.
  const auto direction = [](PyObject* v, const std::string& what) -> std::int64_t {
    Ref index = Ref::steal(PyNumber_Index(v));
    if (!index) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument 'monotonic_cst': expected an int for %s, got '%s'",
                   what.c_str(), Py_TYPE(v)->tp_name);
      throw_if_error();
    }
    int overflow = 0;
    // A value too large for long long sets `overflow` rather than raising. For example, 2**70
    // becomes the same ValueError as 2 would.
    const long long d = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0 || d < -1 || d > 1) {
      PyErr_Format(PyExc_ValueError, "argument 'monotonic_cst': expected -1, 0 or 1 for %s, got %R",
                   what.c_str(), v);
      throw_if_error();
    }
    return d;
  };
  trov_arrow::FitParams::MonotonicConstraints out;
  // Dict path: each key is a column name. Insertion order is kept in by_name, and a name given
  // twice stays twice.
  if (PyDict_Check(o)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(o, &pos, &key, &value)) {
      const std::optional<std::string_view> name = str_value(key);
      if (!name) {
        PyErr_Format(PyExc_TypeError,
                     "argument 'monotonic_cst': a dict's keys are column names, got '%s'",
                     Py_TYPE(key)->tp_name);
        throw_if_error();
      }
      const std::string column(*name);
      // `what` reads "column 'NAME'", so an error names the offending column.
      out.by_name.emplace_back(column, direction(value, "column '" + column + "'"));
    }
    // An empty dict constrains nothing and is treated like None.
    if (out.by_name.empty()) return std::nullopt;
    return out;
  }
  // str and bytes count as sequences but are refused here, as is any non-sequence such as a
  // number.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'monotonic_cst': expected None, a sequence of -1, 0 and 1 (one per "
                 "column) or a dict of them by column name, got '%s'",
                 Py_TYPE(o)->tp_name);
    throw_if_error();
  }
  // PySequence_Fast yields a list or a tuple whose items are borrowed for as long as `items`
  // lives.
  Ref items = check(PySequence_Fast(o, "argument 'monotonic_cst': expected a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  out.by_position.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out.by_position.push_back(
        direction(PySequence_Fast_GET_ITEM(items.get(), i), "entry " + std::to_string(i)));
  // An empty sequence still returns a value: an empty by_position, not nullopt.
  return out;
}

/// `missing`: None refuses missing values, "learn" learns where they go.
bool to_missing(PyObject* o) {
  // A null slot is never passed here; the training table's caller checks it first.
  if (o == Py_None) return false;
  const std::optional<std::string_view> name = str_value(o);
  if (!name) {
    PyErr_Format(PyExc_TypeError, "argument 'missing': expected None or a str, got '%s'",
                 Py_TYPE(o)->tp_name);
    throw_if_error();
  }
  if (*name == "learn") return true;
  PyErr_Format(PyExc_ValueError, "argument 'missing': expected None or 'learn', got %R", o);
  throw_if_error();
}

/// A float64 buffer of `ndim` dimensions (a numpy array, any strides),
/// held while this lives; anything else is a TypeError saying `expected`.
class Float64Buffer {
 public:
  Float64Buffer(PyObject* o, int ndim, const char* expected) {
    // PyBUF_RECORDS_RO requests a read-only view with shape, strides and format, so any strided
    // numpy array is accepted.
    if (PyObject_GetBuffer(o, &view_, PyBUF_RECORDS_RO) < 0) throw_if_error();
    // Under the buffer protocol a missing format means unsigned bytes ("B"), and that format is
    // then refused below.
    const std::string_view format = view_.format == nullptr ? "B" : view_.format;
    // The view must be exactly `ndim` dimensions of 8-byte doubles in native ("d", "=d") or
    // little-endian ("<d") form. float32 and int64 arrays are refused.
    if (view_.ndim != ndim || view_.itemsize != 8 ||
        (format != "d" && format != "<d" && format != "=d")) {
      // A constructor that throws never runs its destructor, so the view is released here by hand.
      PyBuffer_Release(&view_);
      PyErr_SetString(PyExc_TypeError, expected);
      throw_if_error();
    }
  }
  // Copying is deleted because a copy would release the same view twice.
  Float64Buffer(const Float64Buffer&) = delete;
  Float64Buffer& operator=(const Float64Buffer&) = delete;
  ~Float64Buffer() { PyBuffer_Release(&view_); }

  // Read from the view's shape, in elements.
  std::uint64_t extent(int d) const { return static_cast<std::uint64_t>(view_.shape[d]); }
  /// The value at row `i` (and column `j` of a 2-D buffer).
  double at(std::uint64_t i, std::uint64_t j = 0) const {
    double v;
    // Byte offset through the strides. Example: a C-ordered 3 x 2 array has strides (16, 8), so
    // at(2, 1) reads offset 2*16 + 1*8 = 40. A Fortran-ordered one has strides (8, 24) and reads
    // 2*8 + 1*24 = 40.
    const Py_ssize_t offset = static_cast<Py_ssize_t>(i) * view_.strides[0] +
                              (view_.ndim > 1 ? static_cast<Py_ssize_t>(j) * view_.strides[1] : 0);
    // memcpy reads a double at any alignment, which a strided view does not guarantee.
    std::memcpy(&v, static_cast<const char*>(view_.buf) + offset, sizeof(double));
    return v;
  }

 private:
  Py_buffer view_{};
};

/// Row weights: a 1-D float64 buffer (a numpy array), or an Arrow array
/// of numbers.
std::vector<double> to_weights(PyObject* o) {
  // An Arrow object goes to read_column even if it also exposes a buffer.
  const bool arrow = has_attr(o, "__arrow_c_array__") || has_attr(o, "_export_to_c") ||
                     has_attr(o, "__arrow_c_stream__");
  // Any other buffer must be a 1-D float64 view. Its length is taken as is and checked against the
  // rows only at training.
  if (!arrow && PyObject_CheckBuffer(o)) {
    const Float64Buffer weights(o, 1,
                                "argument 'sample_weight': expected a 1-D buffer of float64 "
                                "values or an Arrow array of numbers");
    std::vector<double> out(weights.extent(0));
    for (std::uint64_t i = 0; i < out.size(); ++i) out[i] = weights.at(i);
    return out;
  }
  const trov_arrow::ColumnArray column = read_column(o, "sample_weight");
  // sample_weights reads the column's numbers into one double per row.
  return trov_arrow::pytrov::sample_weights(column.column);
}

/// One argument of `RandomForest(...)`: its name, its default as the
/// signature shows it (null: required), whether it is keyword-only, and
/// how it lands in `FitParams` (`set` gets the argument, null when it was
/// not given, and the name; no `set`: not a training option: the data and
/// `progress`).
struct TrainingArgument {
  // The parameter name, used by bind, by the docstring line and as the argument name in errors.
  const char* name;
  // Null marks a required argument. Otherwise the text is shown after "=" in the signature line
  // and does not affect the value.
  const char* default_text;
  // Every keyword-only entry must come after every positional one, because bind counts positional
  // slots from the front.
  bool keyword_only;
  // Called for each entry that has one, with a null value when the argument was not given; null
  // here marks df, y and progress, which rf_new reads itself.
  void (*set)(trov_arrow::FitParams& p, PyObject* value, const char* name);
};

using trov_arrow::FitParams;

// How an argument lands in its field of `FitParams`; one not given keeps
// the field's default.
template <auto Field>
void flag(FitParams& p, PyObject* o, const char* name) {
  // A missing argument leaves the field's default; a given one must be a real bool (or numpy
  // bool).
  if (o != nullptr) p.*Field = to_bool(o, name);
}
template <auto Field>
void count(FitParams& p, PyObject* o, const char* name) {
  // A missing argument keeps the default; a given one must be a non-negative integer that fits in
  // 64 bits.
  if (o != nullptr) p.*Field = to_u64(o, name);
}
/// A count, or None.
template <auto Field>
void optional_count(FitParams& p, PyObject* o, const char* name) {
  // Unlike flag and count, this always writes: both "not given" and None store nullopt.
  p.*Field = to_opt_u64(o, name);
}

// The specified parameters, then the keyword-only extensions, in the order
// of the signature; each is converted in this order.
double to_number(PyObject* o, const char* name);

// The entries' order fixes the signature's positions, bind's required count and the order of
// conversion. The nine required entries lead, threads is the last positional one, and the
// remaining 21 are keyword-only.
constexpr TrainingArgument kTrainingArguments[] = {
    {"df", nullptr, false, nullptr},
    {"y", nullptr, false, nullptr},
    {"trees", nullptr, false, count<&FitParams::trees>},
    {"tries", nullptr, false, optional_count<&FitParams::tries>},
    {"save_forest", nullptr, false, flag<&FitParams::save_forest>},
    {"importance", nullptr, false, flag<&FitParams::importance>},
    {"oob", nullptr, false, flag<&FitParams::oob>},
    {"seed", nullptr, false, count<&FitParams::seed>},
    {"classifier", nullptr, false, flag<&FitParams::classifier>},
    {"threads", "None", false, optional_count<&FitParams::threads>},
    {"progress", "None", true, nullptr},
    {"tree_range", "None", true,
     [](FitParams& p, PyObject* o, const char* name) { p.tree_range = to_tree_range(o, name); }},
    {"max_depth", "None", true, optional_count<&FitParams::max_depth>},
    {"min_samples_split", "2", true, count<&FitParams::min_samples_split>},
    {"min_samples_leaf", "1", true, count<&FitParams::min_samples_leaf>},
    {"max_samples", "None", true, optional_count<&FitParams::max_samples>},
    {"bootstrap", "True", true, flag<&FitParams::bootstrap>},
    {"criterion", "'gini'", true,
     [](FitParams& p, PyObject* o, const char*) {
       // None, like leaving the argument out, keeps the field's default criterion.
       if (o != nullptr && o != Py_None) p.criterion = to_criterion(o);
     }},
    {"sample_weight", "None", true,
     [](FitParams& p, PyObject* o, const char*) {
       // None, like leaving the argument out, means no weights.
       if (o != nullptr && o != Py_None) p.sample_weight = to_weights(o);
     }},
    {"keep_leaf_values", "False", true, flag<&FitParams::keep_leaf_values>},
    {"covers", "False", true, flag<&FitParams::covers>},
    {"missing", "None", true,
     [](FitParams& p, PyObject* o, const char*) {
       // An explicit None goes through to_missing, which maps it to false; only "not given" skips
       // the call.
       if (o != nullptr) p.missing = to_missing(o);
     }},
    {"leaf_class_shares", "False", true, flag<&FitParams::leaf_class_shares>},
    {"growth_rules", "'trov'", true,
     [](FitParams& p, PyObject* o, const char*) {
       // None is not accepted here: it reaches to_growth_rules and fails as a TypeError.
       if (o != nullptr) p.growth_rules = to_growth_rules(o);
     }},
    {"min_impurity_decrease", "0.0", true,
     [](FitParams& p, PyObject* o, const char* name) {
       // Read as a float, so both 0 and 0.0 are accepted; a range check is not part of this
       // conversion.
       if (o != nullptr) p.min_impurity_decrease = to_number(o, name);
     }},
    {"max_leaf_nodes", "None", true, optional_count<&FitParams::max_leaf_nodes>},
    {"splitter", "'best'", true,
     [](FitParams& p, PyObject* o, const char*) {
       // Any given value must be the str "best" or "random".
       if (o != nullptr) p.splitter = to_splitter(o);
     }},
    {"monotonic_cst", "None", true,
     [](FitParams& p, PyObject* o, const char*) { p.monotonic_cst = to_monotonic(o); }},
};

/// The slot of argument `name` in `kTrainingArguments`.
constexpr std::size_t training_slot(std::string_view name) {
  // A linear search usable at compile time; it returns the table's size when the name is absent.
  std::size_t i = 0;
  while (i < std::size(kTrainingArguments) && name != kTrainingArguments[i].name) ++i;
  return i;
}
// A misspelled name would return the table's size, and an out-of-range slot read in rf_new; this
// turns that into a compile error for "progress".
static_assert(training_slot("progress") < std::size(kTrainingArguments));

/// The binding of `RandomForest(...)`'s arguments, from the table.
Signature training_signature() {
  // The callable name appears in every binding error, such as "RandomForest.__new__() missing 1
  // required positional argument: 'y'".
  Signature sig{"RandomForest.__new__", {}, 0, 0};
  for (const TrainingArgument& arg : kTrainingArguments) {
    sig.names.push_back(arg.name);
    // Counts the entries without a default; the table keeps them all at the front, so they are
    // exactly the first `required` names.
    sig.required += arg.default_text == nullptr ? 1 : 0;
    sig.keyword_only += arg.keyword_only ? 1 : 0;
  }
  return sig;
}
// Built once, during static initialisation, from the table.
const Signature kNewSig = training_signature();

/// The signature line of `RandomForest`'s docstring, from the table.
std::string training_signature_text() {
  // Example: "RandomForest(df, y, trees, tries, save_forest, importance, oob, seed, classifier,
  // threads=None, *, progress=None, tree_range=None, ...)".
  std::string out = "RandomForest(";
  bool keyword_only = false;
  for (std::size_t i = 0; i < std::size(kTrainingArguments); ++i) {
    const TrainingArgument& arg = kTrainingArguments[i];
    if (i > 0) out += ", ";
    // "*" is written once, just before the first keyword-only entry, as Python's signature syntax
    // does.
    if (arg.keyword_only && !keyword_only) {
      out += "*, ";
      keyword_only = true;
    }
    out += arg.name;
    if (arg.default_text != nullptr) out += std::string("=") + arg.default_text;
  }
  return out + ")";
}

PyObject* rf_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // Flatten (tuple, dict) into the vectorcall layout.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // Positional values are borrowed from the args tuple, which the caller keeps alive for the
    // whole call.
    std::vector<PyObject*> flat(args == nullptr ? 0 : nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) flat[i] = PyTuple_GET_ITEM(args, i);
    Ref kwnames;
    // The keyword names go into a new tuple and their values are appended after the positionals,
    // giving the layout bind expects.
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      kwnames = check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
      Py_ssize_t pos = 0, k = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // PyTuple_SET_ITEM steals a reference, so the key is increfed to keep the dict's own
        // reference intact.
        Py_INCREF(key);
        PyTuple_SET_ITEM(kwnames.get(), k++, key);
        flat.push_back(value);
      }
    }
    // The slots borrow from args and kwargs, which outlive the call.
    const auto a = bind(kNewSig, flat.data(), nargs, kwnames.get());
    // Every training option is converted before any Arrow data is imported.
    FitParams params;
    // Options are converted in table order, so of several bad arguments the error names the first
    // in signature order.
    for (std::size_t i = 0; i < std::size(kTrainingArguments); ++i)
      if (kTrainingArguments[i].set != nullptr)
        kTrainingArguments[i].set(params, a[i], kTrainingArguments[i].name);
    PyObject* progress = a[training_slot("progress")];
    // `progress` may be None, a bool or a callable; anything else is refused before any data is
    // read.
    if (progress != nullptr && progress != Py_None && !PyBool_Check(progress) &&
        !PyCallable_Check(progress)) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'progress': expected a bool or a callable (done, total), got '%s'",
                   Py_TYPE(progress)->tp_name);
      throw_if_error();
    }
    // False and "not given" both mean no progress report; True and a callable go on to the
    // Watcher.
    if (progress == Py_False) progress = nullptr;
    // The table and the decision column are read only after every option has been checked, so a
    // bad option never costs an Arrow import.
    Table df = read_table(a[training_slot("df")], "df");
    trov_arrow::ColumnArray y = read_column(a[training_slot("y")], "y");
    std::optional<trov_arrow::RandomForest> model;
    {
      // `df` stays here, so its imports are released after reattaching.
      Detached detached;
      // The progress total. Example: trees=100 with tree_range=(10, 25) gives 15. With no range,
      // or stop <= start, it is `trees`.
      const std::uint64_t to_grow =
          params.tree_range && params.tree_range->second > params.tree_range->first
              ? params.tree_range->second - params.tree_range->first
              : params.trees;
      Watcher watcher(detached, progress, to_grow, "trees");
      // fit runs inside the watcher with the thread detached, so it touches no Python object; only
      // the Watcher reports progress.
      watcher.run([&](const qel::Watch* watch) {
        model.emplace(trov_arrow::RandomForest::fit(df, y, params, watch));
        return 0;
      });
    }
    // Reached only when fit returned, so `model` holds a value; a failure of fit has unwound past
    // this line.
    return wrap_model(type, std::move(*model));
  });
}

void rf_dealloc(PyObject* self) {
  try {
    // The type is fetched before the object is freed. Instances of a heap type hold a reference to
    // it, which is dropped only after tp_free.
    PyTypeObject* type = Py_TYPE(self);
    // Deleting a null model (one never initialised) does nothing.
    delete reinterpret_cast<PyRandomForest*>(self)->model;
    reinterpret_cast<PyRandomForest*>(self)->model = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
  } catch (...) {
    std::fprintf(stderr, "uncaught panic at ffi boundary\n");
    std::abort();
  }
}

// normalised is required, so importance() with no argument is a binding TypeError.
const Signature kImportanceSig{"RandomForest.importance", {"normalised"}, 1};
// x, seed and validate_input are required and threads is optional; unlike the table_call methods,
// validation has no default here.
const Signature kPredictSig{"RandomForest.predict", {"x", "seed", "validate_input", "threads"}, 3};
const Signature kOobSig{"RandomForest.oob", {"seed"}, 1};
const Signature kPredictVotesSig{
    "RandomForest.predict_votes", {"x", "validate_input", "threads"}, 2};
const Signature kFromBytesSig{"RandomForest.from_bytes", {"bytes"}, 1};

PyObject* rf_importance(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // Binding happens before the type check, so an argument error is reported even on a wrong
    // self.
    const auto a = bind(kImportanceSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, kImportanceSig.callable);
    const bool normalised = to_bool(a[0], "normalised");
    // The importance table is returned as a pyarrow RecordBatch.
    return to_pyarrow_batch(m.importance(normalised)).release();
  });
}

// Only x is required; validate_input and threads, the last two names, are read by table_call.
const Signature kApplySig{"RandomForest.apply", {"x", "validate_input", "threads"}, 1};

Table dense_table(const trov_arrow::RandomForest& m, PyObject* x);

/// Whether `x` is read as a 2-D float64 buffer of the model's columns in
/// order (a numpy array), rather than as an Arrow table.
bool is_dense_matrix(PyObject* x) {
  // Any buffer-protocol object that offers no Arrow export, such as a numpy array, is read as a
  // dense matrix. An Arrow object is always read as a table, even when it also exposes a buffer.
  return PyObject_CheckBuffer(x) && !has_attr(x, "__arrow_c_stream__") &&
         !has_attr(x, "__arrow_c_array__");
}

/// An exported array as the pyarrow array a call returns.
PyObject* array_result(ExportedArray out) {
  // Hands the new pyarrow array's reference to the caller.
  return to_pyarrow_array(std::move(out)).release();
}

/// A call that reads a table `x`, then its own arguments, then
/// `validate_input` and `threads` (the last two names of `sig`): its own
/// arguments are converted by `convert(slots)` before any data is read,
/// then `run(model, x, converted, validate, threads, watch)` runs detached
/// and `wrap` turns its result into a Python object. A 2-D float64 buffer
/// is read as the model's columns in order, as the estimators' serving path
/// reads it, and always validated; anything else as an Arrow table.
template <class Convert, class Run, class Wrap>
PyObject* table_call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames, Convert convert, Run run, Wrap wrap) {
  return guarded([&]() -> PyObject* {
    // Order of steps: bind, check self, convert the call's own arguments, then validate_input and
    // threads, and only then read `x`. A bad option therefore fails before any data is imported.
    const auto a = bind(sig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, sig.callable);
    const auto given = convert(a);
    // Index of validate_input; every signature passed here ends with validate_input and then
    // threads.
    const std::size_t v = sig.names.size() - 2;
    // A missing validate_input defaults to true.
    const bool validate = a[v] == nullptr || to_bool(a[v], "validate_input");
    const auto threads = to_opt_u64(a[v + 1], "threads");
    const bool dense = is_dense_matrix(a[0]);
    // A dense matrix becomes a table of the model's column names by position; anything else must
    // be an Arrow table.
    Table x = dense ? dense_table(m, a[0]) : read_table(a[0], "x");
    auto out = watched_detached([&](const qel::Watch* watch) {
      // A dense matrix is always validated, whatever validate_input says.
      return run(m, x, given, validate || dense, threads, watch);
    });
    // wrap runs attached, after the detached call has returned.
    return wrap(std::move(out));
  });
}

/// `table_call` of a call with no arguments of its own:
/// `run(model, x, validate, threads, watch)`.
template <class Run, class Wrap>
PyObject* table_call(const Signature& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames, Run run, Wrap wrap) {
  // Adapts a call with no arguments of its own: convert yields a dummy 0, and the adapter drops it
  // before calling run.
  return table_call(
      sig, self, args, nargsf, kwnames, [](const std::vector<PyObject*>&) { return 0; },
      [&run](const trov_arrow::RandomForest& m, const Table& x, int, bool validate,
             std::optional<std::uint64_t> threads,
             const qel::Watch* watch) { return run(m, x, validate, threads, watch); },
      wrap);
}

/// A call on every tree for every row of `x` (`apply`, `predict_trees`,
/// `contributions`): `per_tree` is the model's member function.
using PerTreeCall = ExportedArray (trov_arrow::RandomForest::*)(const Table&, bool,
                                                                std::optional<std::uint64_t>,
                                                                const qel::Watch*) const;

PyObject* per_tree_call(const Signature& sig, PerTreeCall per_tree, PyObject* self,
                        PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The model's member function is called through the pointer, and its exported array is returned
  // as a pyarrow array.
  return table_call(
      sig, self, args, nargsf, kwnames,
      [per_tree](const trov_arrow::RandomForest& m, const Table& x, bool validate,
                 std::optional<std::uint64_t> threads,
                 const qel::Watch* watch) { return (m.*per_tree)(x, validate, threads, watch); },
      array_result);
}

PyObject* rf_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  // The leaf each row reaches in every tree.
  return per_tree_call(kApplySig, &trov_arrow::RandomForest::apply, self, args, nargsf, kwnames);
}

const Signature kPredictTreesSig{
    "RandomForest.predict_trees", {"x", "validate_input", "threads"}, 1};

PyObject* rf_predict_trees(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
  // Every tree's own prediction for every row.
  return per_tree_call(kPredictTreesSig, &trov_arrow::RandomForest::predict_trees, self, args,
                       nargsf, kwnames);
}

const Signature kPredictSharesSig{
    "RandomForest.predict_shares", {"x", "validate_input", "threads"}, 1};

PyObject* rf_predict_shares(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) {
  // Averaged leaf class shares per row.
  return per_tree_call(kPredictSharesSig, &trov_arrow::RandomForest::predict_shares, self, args,
                       nargsf, kwnames);
}

PyObject* rf_oob_shares(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& m = model_of(self, "RandomForest.oob_shares");
    // A plain method that reads no table.
    return to_pyarrow_array(m.oob_shares()).release();
  });
}

/// Quantile levels: a number, or a sequence of numbers (a list, a tuple,
/// a 1-D numpy array).
std::vector<double> to_quantiles(PyObject* o) {
  std::vector<double> out;
  // A Python float or int (a bool too, as True is an int) is taken as one level, so quantiles=0.5
  // gives [0.5].
  if (PyFloat_Check(o) || PyLong_Check(o)) {
    out.push_back(PyFloat_AsDouble(o));
    // A huge int fails to convert with OverflowError, which is raised here.
    if (PyErr_Occurred()) throw_if_error();
    return out;
  }
  const Ref seq =
      check(PySequence_Fast(o, "argument 'quantiles': expected a number or a sequence of numbers"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    const double q = PyFloat_AsDouble(item);
    // -1.0 is also a real level, so only a pending error marks a failure; the conversion's own
    // message is replaced by one that names the type.
    if (q == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument 'quantiles': expected numbers, got '%s'",
                   Py_TYPE(item)->tp_name);
      throw_if_error();
    }
    // The range 0 to 1 is not checked here; each level is passed on as given.
    out.push_back(q);
  }
  return out;
}

/// A number: a Python float or int (a numpy scalar too); anything else is a
/// TypeError naming `name`.
double to_number(PyObject* o, const char* name) {
  // PyFloat_AsDouble takes any float-like object through __float__ and falls back to __index__, so
  // numpy scalars and ints are accepted.
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    // The conversion's own error is replaced by a TypeError that names the argument.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a number, got '%s'", name,
                 Py_TYPE(o)->tp_name);
    throw_if_error();
  }
  return v;
}

const Signature kPredictIntervalSig{
    "RandomForest.predict_interval", {"x", "coverage", "validate_input", "threads"}, 1};

/// A call on the rows of `x` at a coverage (`predict_interval`,
/// `predict_set`): `call` is the model's member function; the coverage
/// defaults to 0.9.
using CoverageCall = ExportedArray (trov_arrow::RandomForest::*)(const Table&, double, bool,
                                                                 std::optional<std::uint64_t>,
                                                                 const qel::Watch*) const;

PyObject* coverage_call(const Signature& sig, CoverageCall call, PyObject* self,
                        PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return table_call(
      sig, self, args, nargsf, kwnames,
      [](const std::vector<PyObject*>& a) {
        // A missing coverage is 0.9. A given one is read as a float with no range check here, so
        // coverage=1 passes through as 1.0.
        return a[1] == nullptr ? 0.9 : to_number(a[1], "coverage");
      },
      [call](const trov_arrow::RandomForest& m, const Table& x, double coverage, bool validate,
             std::optional<std::uint64_t> threads,
             const qel::Watch* watch) { return (m.*call)(x, coverage, validate, threads, watch); },
      array_result);
}

PyObject* rf_predict_interval(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
  // Coverage intervals for regression.
  return coverage_call(kPredictIntervalSig, &trov_arrow::RandomForest::predict_interval, self, args,
                       nargsf, kwnames);
}

const Signature kPredictSetSig{
    "RandomForest.predict_set", {"x", "coverage", "validate_input", "threads"}, 1};

PyObject* rf_predict_set(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  // Coverage sets for classification.
  return coverage_call(kPredictSetSig, &trov_arrow::RandomForest::predict_set, self, args, nargsf,
                       kwnames);
}

const Signature kPredictQuantilesSig{
    "RandomForest.predict_quantiles", {"x", "quantiles", "validate_input", "threads"}, 2};

PyObject* rf_predict_quantiles(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
  return table_call(
      kPredictQuantilesSig, self, args, nargsf, kwnames,
      [](const std::vector<PyObject*>& a) { return to_quantiles(a[1]); },
      [](const trov_arrow::RandomForest& m, const Table& x, const std::vector<double>& qs,
         bool validate, std::optional<std::uint64_t> threads,
         const qel::Watch* watch) { return m.predict_quantiles(x, qs, validate, threads, watch); },
      array_result);
}

const Signature kPredictVarianceSig{
    "RandomForest.predict_variance", {"x", "validate_input", "threads"}, 1};

PyObject* rf_predict_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                              PyObject* kwnames) {
  // The per-row variance comes back as one array through the per-tree path.
  return per_tree_call(kPredictVarianceSig, &trov_arrow::RandomForest::predict_variance, self, args,
                       nargsf, kwnames);
}

PyObject* rf_draws(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& m = model_of(self, "RandomForest.draws");
    // A plain method; the draw counts are exported as a pyarrow array.
    return to_pyarrow_array(m.draws()).release();
  });
}

// quantiles is required and threads optional; there is no table argument.
const Signature kOobQuantilesSig{"RandomForest.oob_quantiles", {"quantiles", "threads"}, 1};

PyObject* rf_oob_quantiles(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kOobQuantilesSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, kOobQuantilesSig.callable);
    // Levels and threads are converted before the detached call starts.
    const std::vector<double> qs = to_quantiles(a[0]);
    const auto threads = to_opt_u64(a[1], "threads");
    // Runs detached; the exported array is turned into pyarrow only after reattaching.
    ExportedArray out = watched_detached(
        [&](const qel::Watch* watch) { return m.oob_quantiles(qs, threads, watch); });
    return to_pyarrow_array(std::move(out)).release();
  });
}

PyObject* rf_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kPredictSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, kPredictSig.callable);
    // seed is read first, then validate_input, then threads. The first bad one among these fails
    // before the table is read.
    const std::uint64_t seed = to_u64(a[1], "seed");
    const bool validate = to_bool(a[2], "validate_input");
    const auto threads = to_opt_u64(a[3], "threads");
    // predict has no dense-matrix path; x must be an Arrow table.
    Table x = read_table(a[0], "x");
    ExportedArray out = watched_detached(
        [&](const qel::Watch* watch) { return m.predict(x, seed, validate, threads, watch); });
    return to_pyarrow_array(std::move(out)).release();
  });
}

const Signature kPredictDenseSig{
    "RandomForest._predict_dense", {"x", "seed", "threads", "votes"}, 2};

/// A 2-D buffer of doubles (a numpy float64 array, any strides), copied
/// column after column.
struct DenseColumns {
  // Each column is contiguous: for nrow = 3, the value at row 1 of column 1 sits at 1*3 + 1 = 4.
  std::vector<double> values;  // column j holds values[j * nrow .. (j + 1) * nrow)
  // Row count, from the buffer's first dimension.
  std::uint64_t nrow = 0;
  // Column count, from the buffer's second dimension; dense_table checks it against the model.
  std::uint64_t ncol = 0;
};

DenseColumns dense_columns(PyObject* o) {
  const Float64Buffer matrix(o, 2, "argument 'x': expected a 2-D buffer of float64 values");
  // The view lives only inside this function; the values are copied out before it is released.
  DenseColumns out{{}, matrix.extent(0), matrix.extent(1)};
  // A 0-row or 0-column matrix yields an empty vector.
  out.values.resize(out.nrow * out.ncol);
  for (std::uint64_t j = 0; j < out.ncol; ++j)
    for (std::uint64_t i = 0; i < out.nrow; ++i) out.values[j * out.nrow + i] = matrix.at(i, j);
  return out;
}

/// A dense float64 matrix as a table of the model's columns, in order.
Table dense_table(const trov_arrow::RandomForest& m, PyObject* x) {
  DenseColumns dense = dense_columns(x);
  // Columns are named by position from the model's training names; nothing in the matrix itself
  // names them.
  const auto& names = m.meta().col_names;
  // A width mismatch is a ValueError before any table is built.
  if (dense.ncol != names.size()) {
    PyErr_Format(PyExc_ValueError, "x has %llu columns but the model was trained on %llu",
                 static_cast<unsigned long long>(dense.ncol),
                 static_cast<unsigned long long>(names.size()));
    throw_if_error();
  }
  // The copied values move into the table, so the Python buffer is no longer needed.
  return Table::from_dense_f64(names, std::move(dense.values), dense.nrow);
}

/// `predict` (or with `votes`, `predict_votes`) of a dense float64 matrix
/// whose columns are the model's, in order, validated as a table is: the
/// serving path of the estimators, without building an Arrow table.
PyObject* rf_predict_dense(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kPredictDenseSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, kPredictDenseSig.callable);
    const std::uint64_t seed = to_u64(a[1], "seed");
    const auto threads = to_opt_u64(a[2], "threads");
    // votes defaults to false; when given, it must be a real bool.
    const bool votes = a[3] != nullptr && to_bool(a[3], "votes");
    Table x = dense_table(m, a[0]);
    // The votes path never uses seed, since ties do not need breaking for vote counts. Both paths
    // validate, because the second argument is always true.
    if (votes)
      return to_pyarrow_batch(watched_detached([&](const qel::Watch* watch) {
               return m.predict_votes(x, true, threads, watch);
             }))
          .release();
    // The default path is predict with validation forced on, returning one array.
    return to_pyarrow_array(watched_detached([&](const qel::Watch* watch) {
             return m.predict(x, seed, true, threads, watch);
           }))
        .release();
  });
}

PyObject* rf_oob(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kOobSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, kOobSig.callable);
    // seed is required; out-of-bag prediction reads no table.
    const std::uint64_t seed = to_u64(a[0], "seed");
    return to_pyarrow_array(m.oob(seed)).release();
  });
}

PyObject* rf_predict_votes(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kPredictVotesSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, kPredictVotesSig.callable);
    // validate_input is required here, unlike in the table_call methods.
    const bool validate = to_bool(a[1], "validate_input");
    const auto threads = to_opt_u64(a[2], "threads");
    // As with predict, only an Arrow table is accepted.
    Table x = read_table(a[0], "x");
    ExportedTable out = watched_detached(
        [&](const qel::Watch* watch) { return m.predict_votes(x, validate, threads, watch); });
    // The vote table comes back as a RecordBatch named by the model.
    return to_pyarrow_batch(std::move(out)).release();
  });
}

PyObject* rf_oob_votes(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& m = model_of(self, "RandomForest.oob_votes");
    // A plain method; no thread count and no detaching.
    return to_pyarrow_batch(m.oob_votes()).release();
  });
}

/// Pickling and copying go through the saved-model bytes:
/// (RandomForest.from_bytes, (bytes,)); a partial forest through its own
/// encoding (RandomForest.from_part_bytes, (bytes,)).
/// The bytes `encode(m)` gives (a saved-model encoding), encoded detached:
/// encoding touches no Python object.
template <class Encode>
Ref encoded(const trov_arrow::RandomForest& m, Encode encode) {
  // The bytes are built in C++ memory first, so the Python bytes object is made only after
  // reattaching.
  std::vector<std::uint8_t> bytes;
  {
    Detached detached;
    // Detached until the end of this block, so `encode` must not touch a Python object.
    bytes = encode(m);
  }
  // One copy into a new bytes object; a failed allocation raises through check.
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size())));
}

PyObject* rf_reduce(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& m = model_of(self, "RandomForest.__reduce__");
    // A partial forest travels with what merging needs.
    const bool partial = m.part().has_value();
    Ref blob = encoded(
        m, [&](const auto& model) { return partial ? model.to_part_bytes() : model.to_bytes(); });
    // The loader is a static method looked up on the type, so unpickling calls it with the bytes
    // as its only argument.
    Ref load = check(
        PyObject_GetAttrString(g_random_forest_type, partial ? "from_part_bytes" : "from_bytes"));
    // __reduce__'s (callable, args) pair: the loader and a 1-tuple holding the bytes.
    return check(Py_BuildValue("(O(O))", load.get(), blob.get())).release();
  });
}

PyObject* rf_node_storage(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    // Copied out of the model, so only the two counts are kept.
    const auto s = model_of(self, "RandomForest._node_storage").node_storage();
    // "K" builds each value from an unsigned long long, so counts above 2**63 still come out
    // positive.
    return check(Py_BuildValue("(KK)", static_cast<unsigned long long>(s.nodes),
                               static_cast<unsigned long long>(s.bytes)))
        .release();
  });
}

PyObject* rf_to_bytes(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    return encoded(model_of(self, "RandomForest.to_bytes"),
                   [](const auto& m) { return m.to_bytes(); })
        .release();
  });
}

PyObject* rf_to_part_bytes(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    return encoded(model_of(self, "RandomForest.to_part_bytes"),
                   [](const auto& m) { return m.to_part_bytes(); })
        .release();
  });
}

/// Loads `bytes` with `load` (a facade loader), detached.
template <class Load>
PyObject* load_model(PyObject* bytes, Load load) {
  // Only bytes, and its subclasses, are accepted; bytearray and memoryview are refused.
  if (!PyBytes_Check(bytes)) {
    PyErr_Format(PyExc_TypeError, "argument 'bytes': '%s' object cannot be converted to 'PyBytes'",
                 Py_TYPE(bytes)->tp_name);
    throw_if_error();
  }
  // The pointer reads the bytes object's own storage without copying it.
  const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes));
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes));
  std::optional<trov_arrow::RandomForest> model;
  {
    // The bytes object is immutable and the caller's argument keeps it alive.
    Detached detached;
    // A malformed blob fails inside `load`. The error unwinds past wrap_model, so no Python object
    // is made.
    model.emplace(load(std::span<const std::uint8_t>(data, size)));
  }
  // The loaded model is wrapped as the RandomForest type itself; this path never makes a subclass.
  return wrap_model(reinterpret_cast<PyTypeObject*>(g_random_forest_type), std::move(*model));
}

/// An entry point that loads its one argument, `bytes`, with `load`.
template <class Load>
PyObject* load_entry(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames, Load load) {
  return guarded([&]() -> PyObject* {
    // The single `bytes` slot is required, so a[0] is never null here.
    const auto a = bind(sig, args, PyVectorcall_NARGS(nargsf), kwnames);
    return load_model(a[0], load);
  });
}

const Signature kFromPartBytesSig{"RandomForest.from_part_bytes", {"bytes"}, 1};

PyObject* rf_from_part_bytes(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames) {
  return load_entry(kFromPartBytesSig, args, nargsf, kwnames, [](std::span<const std::uint8_t> b) {
    // The part encoding's loader; the sibling from_bytes uses the whole-model loader.
    return trov_arrow::RandomForest::from_part_bytes(b);
  });
}

const Signature kMergeSig{"RandomForest.merge", {"parts"}, 1};

PyObject* rf_merge(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargsf,
                   PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kMergeSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    // The list holds the parts alive while the merge runs detached.
    Ref list = check(PySequence_List(a[0]));
    std::vector<const trov_arrow::RandomForest*> parts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(list.get(), i);
      // Each item must be a RandomForest or a subclass; the error names the item's 0-based
      // position.
      if (!PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(g_random_forest_type))) {
        PyErr_Format(PyExc_TypeError, "argument 'parts': item %zd is a '%s', not a RandomForest", i,
                     Py_TYPE(item)->tp_name);
        throw_if_error();
      }
      // model_of also refuses an uninitialised part. The pointer stays valid because `list` holds
      // the item.
      parts.push_back(&model_of(item, kMergeSig.callable));
    }
    std::optional<trov_arrow::RandomForest> merged;
    {
      Detached detached;
      // The merge runs detached and touches only C++ models. Whether the parts fit together is
      // decided inside merge.
      merged.emplace(trov_arrow::RandomForest::merge(parts));
    }
    return wrap_model(reinterpret_cast<PyTypeObject*>(g_random_forest_type), std::move(*merged));
  });
}

const Signature kDrawnRowsSig{
    "RandomForest._drawn_rows",
    {"nrow", "trees", "seed", "max_samples", "bootstrap", "sample_weight"},
    3};

PyObject* rf_drawn_rows(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kDrawnRowsSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    // Every other FitParams field keeps its default; only the sampling arguments below are set.
    trov_arrow::FitParams p;
    const std::uint64_t nrow = to_u64(a[0], "nrow");
    p.trees = to_u64(a[1], "trees");
    p.seed = to_u64(a[2], "seed");
    p.max_samples = to_opt_u64(a[3], "max_samples");
    // bootstrap is left at its default when not given; None is not accepted for it.
    if (a[4] != nullptr) p.bootstrap = to_bool(a[4], "bootstrap");
    // None, like leaving the argument out, means unweighted draws.
    if (a[5] != nullptr && a[5] != Py_None) p.sample_weight = to_weights(a[5]);
    std::vector<std::vector<std::uint64_t>> drawn;
    {
      Detached detached;
      // The draws are computed detached; no Python object is touched here.
      drawn = trov_arrow::RandomForest::drawn_rows(p, nrow);
    }
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(drawn.size())));
    for (std::size_t i = 0; i < drawn.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      to_pyarrow_array(trov_arrow::export_u64(std::move(drawn[i]))).release());
    return list.release();
  });
}

const Signature kExtendedSig{"RandomForest._extended", {"more"}, 1};

PyObject* rf_extended(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kExtendedSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, kExtendedSig.callable);
    // `more` must also be an initialised RandomForest, or the call fails with this method's name.
    const auto& more = model_of(a[0], kExtendedSig.callable);
    std::optional<trov_arrow::RandomForest> out;
    {
      Detached detached;
      // extended builds a new model, so neither input is changed.
      out.emplace(m.extended(more));
    }
    return wrap_model(reinterpret_cast<PyTypeObject*>(g_random_forest_type), std::move(*out));
  });
}

PyObject* rf_n_trees(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    // n_trees is a read-only property; its value is returned as an unsigned Python int.
    return check(PyLong_FromUnsignedLongLong(model_of(self, "RandomForest.n_trees").n_trees()))
        .release();
  });
}

PyObject* rf_has_covers(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    // The model's flag is converted to a Python bool.
    return PyBool_FromLong(model_of(self, "RandomForest.has_covers").has_covers());
  });
}

PyObject* rf_impurity_importance(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& m = model_of(self, "RandomForest.impurity_importance");
    return to_pyarrow_batch(m.impurity_importance()).release();
  });
}

const Signature kContributionsSig{
    "RandomForest.contributions", {"x", "validate_input", "threads"}, 1};

PyObject* rf_contributions(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames) {
  return per_tree_call(kContributionsSig, &trov_arrow::RandomForest::contributions, self, args,
                       nargsf, kwnames);
}

const Signature kWithCoversSig{"RandomForest.with_covers", {"x", "validate_input", "threads"}, 1};

PyObject* rf_with_covers(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  return table_call(
      kWithCoversSig, self, args, nargsf, kwnames,
      [](const trov_arrow::RandomForest& m, const Table& x, bool validate,
         std::optional<std::uint64_t> threads,
         const qel::Watch* watch) { return m.with_covers(x, validate, threads, watch); },
      [](trov_arrow::RandomForest covered) {
        return wrap_model(reinterpret_cast<PyTypeObject*>(g_random_forest_type),
                          std::move(covered));
      });
}

PyObject* rf_expected_value(PyObject* self, PyObject* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const std::vector<double> values =
        model_of(self, "RandomForest.expected_value").expected_value();
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t k = 0; k < values.size(); ++k)
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(k),
                      check(PyFloat_FromDouble(values[k])).release());
    return out.release();
  });
}

const Signature kTreeSig{"RandomForest.tree", {"index"}, 1};

PyObject* rf_tree(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto a = bind(kTreeSig, args, PyVectorcall_NARGS(nargsf), kwnames);
    const auto& m = model_of(self, kTreeSig.callable);
    return to_pyarrow_batch(m.tree(to_u64(a[0], "index"))).release();
  });
}

PyObject* rf_learns_missing(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    // Read from the model's metadata rather than from a method.
    return PyBool_FromLong(model_of(self, "RandomForest.learns_missing").meta().learns_missing);
  });
}

PyObject* rf_monotonic_cst(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const std::vector<std::int8_t>& m =
        model_of(self, "RandomForest.monotonic_cst").meta().monotonic;
    // An empty list of constraints means none were given, and it is reported as None rather than
    // as a list of zeros.
    if (m.empty()) Py_RETURN_NONE;
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(m.size())));
    for (std::size_t i = 0; i < m.size(); ++i)
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                      check(PyLong_FromLong(m[i])).release());
    return out.release();
  });
}

PyObject* rf_keeps_leaf_values(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    return PyBool_FromLong(model_of(self, "RandomForest.keeps_leaf_values").keeps_leaf_values());
  });
}

PyObject* rf_keeps_leaf_shares(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& m = model_of(self, "RandomForest.keeps_leaf_shares");
    // A regression forest holds no Classification, so it reports false.
    const auto* c = std::get_if<trov_arrow::Classification>(&m.model());
    return PyBool_FromLong(c != nullptr && c->keeps_leaf_shares());
  });
}

PyObject* rf_part_of(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& part = model_of(self, "RandomForest.part_of").part();
    // A whole forest has no part record, so it is reported as None.
    if (!part) Py_RETURN_NONE;
    // The tuple (begin, end, trees) of the part, as three unsigned Python ints.
    return check(Py_BuildValue("(KKK)", static_cast<unsigned long long>(part->begin),
                               static_cast<unsigned long long>(part->end),
                               static_cast<unsigned long long>(part->trees)))
        .release();
  });
}

/// [(name, kind tag)] of the training columns: the tags of the saved format
/// (0 bool, 1-2 floats, 3-6 signed, 7-10 unsigned, 11-14 categorical with
/// 8- to 64-bit codes).
PyObject* rf_feature_kinds(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& meta = model_of(self, "RandomForest._feature_kinds").meta();
    // Only the pairs present in both lists are reported, so a length mismatch shortens the list
    // rather than reading past either one.
    const std::size_t n = std::min(meta.col_names.size(), meta.col_dtypes.size());
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& name = meta.col_names[i];
      // "s#" takes the name with its length, so a name with an embedded NUL comes out whole. The
      // tag is reported as a plain int.
      PyObject* item =
          check(Py_BuildValue("(s#i)", name.data(), static_cast<Py_ssize_t>(name.size()),
                              static_cast<int>(meta.col_dtypes[i])))
              .release();
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
  });
}

/// Strings as a Python list; bytes that are not UTF-8 are replaced.
PyObject* string_list(const std::vector<std::string>& strings) {
  Ref out = check(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const std::string& s = strings[i];
    // "replace" turns bytes that are not valid UTF-8 into U+FFFD instead of failing.
    PyObject* item =
        check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"))
            .release();
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
  }
  return out.release();
}

PyObject* rf_feature_levels(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& levels =
        model_of(self, "RandomForest._feature_levels").meta().categorical_features_unique_values;
    Ref out = check(PyList_New(static_cast<Py_ssize_t>(levels.size())));
    for (std::size_t i = 0; i < levels.size(); ++i) {
      // A column with no level list (a non-categorical one) is reported as None.
      PyObject* item = levels[i] ? string_list(*levels[i]) : Py_NewRef(Py_None);
      // An error here is left pending, and the partly filled list is dropped with `out`.
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
  });
}

PyObject* rf_classes(PyObject* self, void* /*unused*/) {
  return guarded([&]() -> PyObject* {
    const auto& m = model_of(self, "RandomForest.classes");
    const auto* c = std::get_if<trov_arrow::Classification>(&m.model());
    // Regression has no classes, so it is reported as None.
    if (c == nullptr) Py_RETURN_NONE;
    // The class names in code order, so index k of the list is the class coded k.
    return string_list(c->decision_levels);
  });
}

PyObject* rf_from_bytes(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
  return load_entry(kFromBytesSig, args, nargsf, kwnames, [](std::span<const std::uint8_t> b) {
    // The whole-model loader; the sibling from_part_bytes uses the part loader.
    return trov_arrow::RandomForest::from_bytes(b);
  });
}

// A fastcall function has a different signature from PyCFunction; casting through void(*)(void)
// lets the compiler accept the cast. CPython calls it with the signature its METH_ flags declare.
#define TROV_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f))

// Each docstring begins with "name(...)\n--\n\n", which CPython splits off as __text_signature__
// for inspect. METH_STATIC entries take no self and are called on the class.
PyMethodDef kMethods[] = {
    {"importance", TROV_FASTCALL(rf_importance), METH_FASTCALL | METH_KEYWORDS,
     "importance($self, normalised)\n--\n\nPermutation importance of every feature as the record "
     "batch \"importance\" "
     "(columns \"column\" and \"importance\"): the mean accuracy decrease (classification) or "
     "squared-error increase (regression) on out-of-bag rows when the feature is shuffled, "
     "over all trees; divided by its standard deviation across trees when `normalised` "
     "(NaN where undefined). Needs a forest trained with importance=True."},
    {"predict", TROV_FASTCALL(rf_predict), METH_FASTCALL | METH_KEYWORDS,
     "predict($self, x, seed, validate_input, threads=None)\n--\n\nOne prediction per row of the "
     "Arrow table `x`: the mean of the trees' values (regression), or the class with the most "
     "votes as a dictionary array, ties broken by draws seeded with `seed`. With "
     "`validate_input`, `x` must match the training columns (names, kinds, categories) and "
     "hold no nulls. The result is the same bits for any `threads`. A class prediction's codes "
     "are unsigned 64-bit integers, which pandas does not take as they are: use "
     "`.dictionary_decode().to_pandas()`, or `.cast(pa.dictionary(pa.int64(), pa.string()))`."},
    {"apply", TROV_FASTCALL(rf_apply), METH_FASTCALL | METH_KEYWORDS,
     "apply($self, x, validate_input=True, threads=None)\n--\n\nThe leaf each row of `x` "
     "reaches in every kept tree: a fixed-size list array of one uint64 node number per tree "
     "(node 0 is the root; nodes are numbered in pre-order, a branch, then its true subtree, "
     "then its false subtree). Rows that share a leaf share its number; for proximities and "
     "embeddings. `x` is an Arrow table, or a 2-D float64 buffer of the training columns in "
     "order."},
    {"predict_trees", TROV_FASTCALL(rf_predict_trees), METH_FASTCALL | METH_KEYWORDS,
     "predict_trees($self, x, validate_input=True, threads=None)\n--\n\nEvery tree's own "
     "prediction for every row of `x`: a fixed-size list array of one value per tree, in tree "
     "order: the tree's leaf value (float64) for regression, its class code (uint64, an index "
     "into the classes of `predict_votes`' columns) for classification. The same bits on any "
     "thread count; a regression row's values average to `predict`. `x` is an Arrow table, or "
     "a 2-D float64 buffer of the training columns in order."},
    {"predict_shares", TROV_FASTCALL(rf_predict_shares), METH_FASTCALL | METH_KEYWORDS,
     "predict_shares($self, x, validate_input=True, threads=None)\n--\n\nSoft class "
     "probabilities (a classification forest trained with leaf_class_shares=True): for every "
     "row of `x`, the class shares of the leaf it reaches (the share of the leaf's drawn rows, "
     "or of their weight, in each class), averaged over the trees. A fixed-size list array of "
     "one float64 per class, classes in the order of `predict_votes`' columns; the same bits "
     "on any thread count. `x` is an Arrow table, or a 2-D float64 buffer of the training "
     "columns in order."},
    {"predict_set", TROV_FASTCALL(rf_predict_set), METH_FASTCALL | METH_KEYWORDS,
     "predict_set($self, x, coverage=0.9, validate_input=True, threads=None)\n--\n\n"
     "Prediction sets calibrated out of bag (a classification forest trained with "
     "leaf_class_shares=True and oob=True): for every row of `x`, the classes of the highest "
     "`predict_shares`, taken in that order (ties by class) until their shares reach a "
     "threshold. The threshold is adaptive conformal prediction's: every training row some "
     "tree left out scores the out-of-bag shares of its own class and of the classes ahead "
     "of it, and the threshold is the ceil((n + 1) * coverage)-th smallest of the n scores, "
     "computed once per model. A fixed-size list array of one boolean per class."},
    {"oob_shares", rf_oob_shares, METH_NOARGS,
     "oob_shares($self)\n--\n\n`predict_shares` of every training row from the trees that "
     "did not draw it (NaN for a row every tree drew); needs oob=True and "
     "leaf_class_shares=True at training."},
    {"with_covers", TROV_FASTCALL(rf_with_covers), METH_FASTCALL | METH_KEYWORDS,
     "with_covers($self, x, validate_input=True, threads=None)\n--\n\nA copy of this "
     "forest whose covers count the rows of `x` reaching each node of each tree, for "
     "`contributions` and `expected_value` of a forest trained without covers=True. Every node "
     "must be reached: pass the rows the forest was trained on. The copy records no impurity "
     "decreases, so its impurity_importance is refused."},
    {"impurity_importance", TROV_FASTCALL(rf_impurity_importance), METH_NOARGS,
     "impurity_importance($self)\n--\n\nThe impurity importance of every feature as the "
     "record batch \"impurity_importance\" (columns \"column\" and \"importance\"): the "
     "decrease of Gini impurity, entropy or squared error of every split on the feature, "
     "weighted by the split node's drawn rows, each tree's normalised to sum to 1, averaged "
     "over the trees and normalised again (scikit-learn's feature_importances_). Recorded "
     "while the trees grow; needs covers=True at training."},
    {"contributions", TROV_FASTCALL(rf_contributions), METH_FASTCALL | METH_KEYWORDS,
     "contributions($self, x, validate_input=True, threads=None)\n--\n\nExact path-dependent "
     "TreeSHAP contributions of every feature to every row's prediction (a forest trained "
     "with covers=True): per row a fixed-size list of (features + 1) x outputs float64, "
     "feature-major (feature j's contribution to output k at j * outputs + k), the forest's "
     "expected value last. Regression has one output and a row's values add up to "
     "`predict`; classification has one per class and they add up to the share of trees "
     "voting for it. A categorical column is one feature. The same bits on any thread "
     "count; `x` is an Arrow table, or a 2-D float64 buffer of the training columns."},
    {"expected_value", TROV_FASTCALL(rf_expected_value), METH_NOARGS,
     "expected_value($self)\n--\n\nThe forest's output before any feature is known (the "
     "last value of every row's `contributions`), one float per output: each tree's leaves "
     "weighted by their drawn rows, averaged over the trees. Needs covers=True."},
    {"tree", TROV_FASTCALL(rf_tree), METH_FASTCALL | METH_KEYWORDS,
     "tree($self, index)\n--\n\nTree `index` as the record batch \"tree\", one row per node "
     "in pre-order: \"node\" (0 the root; a branch, its true subtree, its false subtree), "
     "\"test\" (\"greater\": a row goes to the true child when its value in \"column\" is "
     "greater than \"threshold\", booleans as 0 and 1, -0.0 below 0.0; \"in_levels\": when bit k "
     "of "
     "\"level_mask\" is set for the row's category code k; \"never\": always to the false "
     "child; \"leaf\"), \"column\", \"threshold\", \"level_mask\", \"true_child\" and "
     "\"false_child\" (node numbers, 0 for a leaf), the leaf's \"value\" (regression) or "
     "\"class\" (an index into the classes), and with covers=True each node's \"cover\" "
     "(its drawn rows)."},
    {"predict_quantiles", TROV_FASTCALL(rf_predict_quantiles), METH_FASTCALL | METH_KEYWORDS,
     "predict_quantiles($self, x, quantiles, validate_input=True, threads=None)\n--\n\n"
     "Quantile regression (a forest trained with keep_leaf_values=True): for every row of `x`, "
     "the `quantiles` (a number or a sequence, each from 0 to 1) of the training targets in "
     "the leaves the row reaches, each target weighted by its draws in the leaf over the "
     "leaf's draws, averaged over the trees. Equal targets pool their weight; each target "
     "stands at the middle of its weight and quantiles between two targets are interpolated "
     "linearly (0 is the smallest target, 1 the largest; with equal weights numpy's 'hazen'). "
     "A fixed-size list array of one float64 per quantile; the same bits on any thread count. "
     "`x` is an Arrow table, or a 2-D float64 buffer of the training columns in order."},
    {"predict_interval", TROV_FASTCALL(rf_predict_interval), METH_FASTCALL | METH_KEYWORDS,
     "predict_interval($self, x, coverage=0.9, validate_input=True, threads=None)\n--\n\n"
     "Intervals calibrated out of bag (a forest trained with keep_leaf_values=True): for "
     "every row of `x`, its quantiles at (1 - coverage) / 2 and (1 + coverage) / 2 "
     "(`predict_quantiles`), each moved out by one margin, or in where it is negative. The "
     "margin is conformalized quantile regression's: every training row some tree left out "
     "scores how far its target lies outside its out-of-bag interval (`oob_quantiles`), and "
     "the margin is the ceil((n + 1) * coverage)-th smallest of the n scores, computed once "
     "per model. Out-of-bag rows stand in for a held-out calibration set. A fixed-size list "
     "array of two float64 per row, the lower bound first."},
    {"predict_variance", TROV_FASTCALL(rf_predict_variance), METH_FASTCALL | METH_KEYWORDS,
     "predict_variance($self, x, validate_input=True, threads=None)\n--\n\n"
     "The variance of the forest's prediction for every row of `x` (a forest trained with "
     "keep_leaf_values=True, which records every tree's draws): the bias-corrected "
     "infinitesimal jackknife of Wager, Hastie and Efron (2014), the sum over training rows of "
     "the squared covariance (over the trees) between a row's draw count and the tree's "
     "prediction, less n / B^2 times the sum of the trees' squared deviations from their mean. "
     "It can be negative for few trees. The correction assumes bootstrap draws of n rows; "
     "with max_samples or without bootstrap the same formula is applied to the draws as they "
     "are. A float64 array."},
    {"draws", rf_draws, METH_NOARGS,
     "draws($self)\n--\n\nHow often each tree drew each training row (a forest trained with "
     "keep_leaf_values=True): a fixed-size list array of one uint64 count per tree."},
    {"oob_quantiles", TROV_FASTCALL(rf_oob_quantiles), METH_FASTCALL | METH_KEYWORDS,
     "oob_quantiles($self, quantiles, threads=None)\n--\n\n`predict_quantiles` of every "
     "training row from the trees that did not draw it (NaN for a row every tree drew), for "
     "calibrating intervals; needs keep_leaf_values=True at training."},
    {"oob", TROV_FASTCALL(rf_oob), METH_FASTCALL | METH_KEYWORDS,
     "oob($self, seed)\n--\n\nThe out-of-bag prediction of every training row (trees that did "
     "not see the row vote); needs oob=True at training."},
    {"predict_votes", TROV_FASTCALL(rf_predict_votes), METH_FASTCALL | METH_KEYWORDS,
     "predict_votes($self, x, validate_input, threads=None)\n--\n\nClassification only: the "
     "record batch \"predict_votes\" with one uint64 column of tree votes per class."},
    {"oob_votes", TROV_FASTCALL(rf_oob_votes), METH_NOARGS,
     "oob_votes($self)\n--\n\nClassification only: the record batch \"oob_votes\", the out-of-bag "
     "vote counts of every training row per class."},
    {"to_bytes", TROV_FASTCALL(rf_to_bytes), METH_NOARGS,
     "to_bytes($self)\n--\n\nThe model as a compact byte string (trees, OOB votes, importance, "
     "column metadata); needs save_forest=True. `RandomForest.from_bytes` loads it."},
    {"from_bytes", TROV_FASTCALL(rf_from_bytes), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_bytes(bytes)\n--\n\nLoads a model saved by `to_bytes`; malformed bytes raise "
     "ValueError."},
    {"to_part_bytes", TROV_FASTCALL(rf_to_part_bytes), METH_NOARGS,
     "to_part_bytes($self)\n--\n\nA partial forest (trained with tree_range) as bytes that keep "
     "what `merge` needs: its range, the fingerprint of its training call and every tree's "
     "out-of-bag verdicts and importance values. `RandomForest.from_part_bytes` loads them."},
    {"from_part_bytes", TROV_FASTCALL(rf_from_part_bytes),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_part_bytes(bytes)\n--\n\nLoads a partial forest saved by `to_part_bytes`; malformed "
     "bytes raise ValueError."},
    {"merge", TROV_FASTCALL(rf_merge), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "merge(parts)\n--\n\nJoins partial forests of one training call (same data, parameters "
     "and seed; trained with tree_range) whose ranges cover 0 .. trees once each, in any order, "
     "into the forest that call grows in one piece: the same saved bytes, predictions, votes, "
     "out-of-bag results and importance, bit for bit. Parts that do not fit together raise "
     "ValueError."},
    {"_drawn_rows", TROV_FASTCALL(rf_drawn_rows), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "_drawn_rows(nrow, trees, seed, max_samples=None, bootstrap=True, sample_weight=None)"
     "\n--\n\nThe rows every tree of a training call over `nrow` rows with these sampling "
     "arguments draws: a list of one uint64 array per tree, rows in order, a row drawn k "
     "times k times; the estimators' estimators_samples_."},
    {"_extended", TROV_FASTCALL(rf_extended), METH_FASTCALL | METH_KEYWORDS,
     "_extended($self, more)\n--\n\nThis whole forest of n trees followed by `more`, the "
     "partial forest of trees n .. m of m grown by the same data, parameters and seed: the "
     "forest of m trees one call grows, bit for bit; the estimators' warm start."},
    {"_predict_dense", TROV_FASTCALL(rf_predict_dense), METH_FASTCALL | METH_KEYWORDS,
     "_predict_dense($self, x, seed, threads=None, votes=False)\n--\n\n`predict` (with `votes`, "
     "`predict_votes`) of a 2-D float64 buffer whose columns are the training columns in "
     "order, validated; the estimators' serving path."},
    {"__reduce__", TROV_FASTCALL(rf_reduce), METH_NOARGS,
     "__reduce__($self)\n--\n\nPickles the model as its saved bytes."},
    {"_node_storage", TROV_FASTCALL(rf_node_storage), METH_NOARGS,
     "_node_storage($self)\n--\n\n(node count, bytes) of the kept trees in memory; for "
     "benchmarks."},
    {nullptr, nullptr, 0, nullptr},
};

// Every property is read-only (its setter is null), so assigning to one raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"n_trees", rf_n_trees, nullptr, "The number of trees in the forest.", nullptr},
    {"has_covers", rf_has_covers, nullptr,
     "Whether the forest kept its trees' covers and impurity decreases (covers=True).", nullptr},
    {"keeps_leaf_values", rf_keeps_leaf_values, nullptr,
     "Whether the forest kept its leaf values (keep_leaf_values=True): it can predict "
     "quantiles.",
     nullptr},
    {"keeps_leaf_shares", rf_keeps_leaf_shares, nullptr,
     "Whether the forest kept its leaves' class shares (leaf_class_shares=True): it can "
     "predict soft probabilities with `predict_shares`.",
     nullptr},
    {"monotonic_cst", rf_monotonic_cst, nullptr,
     "The forest's monotonic constraints, one per column (1: its value never falls as the "
     "column's values rise, -1: never rises, 0: free); None when no column is constrained.",
     nullptr},
    {"learns_missing", rf_learns_missing, nullptr,
     "Whether the forest learned where missing values go (missing='learn'): it takes "
     "them at prediction too.",
     nullptr},
    {"part_of", rf_part_of, nullptr,
     "(start, stop, trees) for a partial forest trained with tree_range: it holds trees "
     "start .. stop-1 of a forest of `trees` trees. None for a whole forest.",
     nullptr},
    {"classes", rf_classes, nullptr,
     "The class names of a classification forest in code order (the columns of "
     "`predict_votes`, the \"class\" of `tree`'s leaves); None for regression.",
     nullptr},
    {"_feature_kinds", rf_feature_kinds, nullptr,
     "[(name, kind tag)] of the training columns, in the saved format's tags.", nullptr},
    {"_feature_levels", rf_feature_levels, nullptr,
     "The category names of every categorical training column in code order; None for the "
     "other columns.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

/// What `RandomForest(...)` does, below its signature line in the docstring.
const char* const kTrainingDoc =
    "Trains a random forest of `trees` trees on the Arrow table `df` and the "
    "decision column `y`: a dictionary-encoded string array for "
    "classification (classifier=True), a numeric array for regression. Every "
    "node tries `tries` features (None: round(sqrt(columns))). `save_forest` "
    "keeps the trees (needed to predict and save), `importance` measures "
    "permutation importance, `oob` keeps out-of-bag votes. The same `seed` "
    "gives the same forest, bit for bit, on any number of `threads` (None: "
    "every core available). Keyword-only: `progress` True draws a bar on "
    "stderr, a callable is called as progress(done, total). Ctrl-C stops "
    "training and raises KeyboardInterrupt. Keyword-only: `tree_range` "
    "(start, stop) grows only trees start .. stop-1 of the `trees`, a partial "
    "forest for `RandomForest.merge`. Keyword-only: `max_depth` (the root at "
    "depth 0; None: no limit), `min_samples_split` (a node of fewer drawn "
    "rows is a leaf) and `min_samples_leaf` (a split leaves at least that "
    "many drawn rows on each side) limit growth; each tree draws "
    "`max_samples` rows (None: as many as `df` has), with replacement "
    "(`bootstrap`) or without. Keyword-only: `criterion` 'gini' or "
    "'entropy' (also 'log_loss') scores classification splits. "
    "Keyword-only: `sample_weight`, a weight per row (a float64 numpy "
    "array or an Arrow array of numbers; finite, at least 0, not all 0): "
    "with bootstrap a tree draws rows in proportion to their weights, "
    "without it a row enters every tree as often as its weight (whole "
    "numbers) or, when the weights are not all whole, once, counting by "
    "its weight in the split scores, the leaf values and the size rules; "
    "a row of weight 0 is left out of the trees and of the "
    "out-of-bag results. Keyword-only: `keep_leaf_values` (regression) "
    "keeps the training targets drawn into every leaf, for "
    "`predict_quantiles` and `oob_quantiles`; they are saved with the model. "
    "Keyword-only: `covers` keeps every node's drawn rows and every split's "
    "impurity decrease, for `impurity_importance`; saved with the model. "
    "Keyword-only: `missing` 'learn' takes missing feature values (nulls "
    "in any column, NaN in a float column): every split learns where a "
    "node's missing rows go, and prediction sends them there; None refuses "
    "a table holding nulls. Keyword-only: `leaf_class_shares` "
    "(classification) keeps every leaf's class shares, for the soft "
    "probabilities of `predict_shares` and `oob_shares`; saved with the "
    "model. Keyword-only: `growth_rules` 'trov' makes regression nodes of "
    "fewer than 5 drawn rows leaves whatever `min_samples_split` says; "
    "'scikit-learn' lets every node split down to `min_samples_split`, "
    "as scikit-learn's trees do. Keyword-only: `min_impurity_decrease` "
    "(at least 0) takes a split only if its impurity decrease, times its "
    "node's share of the tree's drawn rows, reaches it, as scikit-learn's "
    "min_impurity_decrease. Keyword-only: `max_leaf_nodes` (at least 2) "
    "grows every tree best first, the open node whose split lowers "
    "impurity most next, until it has that many leaves, as scikit-learn's "
    "max_leaf_nodes. Keyword-only: `splitter` 'best' splits every tried "
    "column at its best threshold or level subset; 'random' at one drawn "
    "uniformly between the node's smallest and largest value (a random "
    "subset of a narrow categorical column's levels), the best of the "
    "tried columns winning: extremely randomized trees. Keyword-only: "
    "`monotonic_cst`, per column -1, 0 or 1 (a sequence in column order, "
    "or a dict by column name, the columns it leaves out free), as "
    "scikit-learn's monotonic_cst: the forest's value (regression) or its "
    "share of the second class (two classes) never falls as a column of 1 "
    "rises, and never rises as a column of -1 does, the other columns held; "
    "a categorical column cannot be constrained. Saved with the model.";

// Py_tp_doc starts null and is filled by PyInit__native before PyType_FromSpec reads this array.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(rf_new)},
    {Py_tp_getset, kGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(rf_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, nullptr},  // the signature line and `kTrainingDoc`, set at import
    {0, nullptr},
};

// Py_TPFLAGS_IMMUTABLETYPE forbids setting attributes on the type. Without Py_TPFLAGS_BASETYPE it
// cannot be subclassed from Python.
PyType_Spec kSpec = {
    "trov._native.RandomForest",
    sizeof(PyRandomForest),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

// m_size -1 declares global state; this module keeps its type, and the module object itself, in
// process-wide variables.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "trov's native engine: the RandomForest class (training, prediction, reports and saved "
    "models) and PanicException, the failure of a check.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module object from the first successful init, returned again to any later init in the main
// interpreter.
PyObject* g_module = nullptr;

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
  // A repeated init hands back the same module rather than building a second copy of the globals.
  if (g_module != nullptr) {
    // Initialised before in this process: only the first interpreter may use it.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "trov._native does not support being loaded in a second interpreter");
      return nullptr;
    }
    // The init function must return a new reference, so the cached module is increfed.
    Py_INCREF(g_module);
    return g_module;
  }
  // The globals below are shared, so they are built only in the main interpreter.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "trov._native can only be loaded in the main interpreter");
    return nullptr;
  }
  Ref module = Ref::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
#ifdef Py_GIL_DISABLED
  // Only in a free-threaded build: this marks the module as not needing the GIL.
  PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED);
#endif
  // The type is made only once per process, even if the module object is built again.
  if (g_random_forest_type == nullptr) {
    // The type copies its docstring.
    static const std::string doc = training_signature_text() + "\n--\n\n" + kTrainingDoc;
    // The slot array is edited in place, before PyType_FromSpec reads it.
    for (PyType_Slot& slot : kSlots)
      if (slot.slot == Py_tp_doc) slot.pfunc = const_cast<char*>(doc.c_str());
    g_random_forest_type = PyType_FromSpec(&kSpec);
    if (g_random_forest_type == nullptr) {
      // Without the type the module has nothing to offer, so the error is printed and the process
      // stops.
      PyErr_Print();
      std::fprintf(stderr, "failed to create type object for RandomForest\n");
      std::abort();
    }
  }
  // Null means the exception type could not be made; the pending error becomes the import's
  // failure.
  if (panic_exception_type() == nullptr) return nullptr;
  // PyModule_AddObject steals the reference only on success, hence the incref before and the
  // decref on failure. The global keeps its own reference.
  Py_INCREF(g_random_forest_type);
  if (PyModule_AddObject(module.get(), "RandomForest", g_random_forest_type) < 0) {
    Py_DECREF(g_random_forest_type);
    return nullptr;
  }
  // The same reference rule applies to the exception type the module exposes as PanicException.
  Py_INCREF(g_panic_exception);
  if (PyModule_AddObject(module.get(), "PanicException", g_panic_exception) < 0) {
    Py_DECREF(g_panic_exception);
    return nullptr;
  }
  // Kind tags of categorical columns and their code widths in bits, for
  // the Python layers that re-encode categories onto a model's.
  using trov_arrow::ArrayDType;
  // A dict that maps each categorical kind tag to its code width in bits (8, 16, 32, 64), keyed by
  // ArrayDType's integer values.
  Ref code_bits = Ref::steal(Py_BuildValue("{i:i,i:i,i:i,i:i}", static_cast<int>(ArrayDType::Cat8),
                                           8, static_cast<int>(ArrayDType::Cat16), 16,
                                           static_cast<int>(ArrayDType::Cat32), 32,
                                           static_cast<int>(ArrayDType::Cat64), 64));
  if (!code_bits || PyModule_AddObject(module.get(), "_category_code_bits", code_bits.get()) < 0)
    return nullptr;
  // The module now owns the dict, so the local reference gives up ownership without a decref.
  code_bits.release();
  // __all__ names RandomForest alone, so `from trov._native import *` exports only the class.
  Ref all = Ref::steal(Py_BuildValue("[s]", "RandomForest"));
  if (!all || PyModule_AddObject(module.get(), "__all__", all.get()) < 0) return nullptr;
  all.release();
  // The module is kept in g_module with an extra reference that is never dropped, so the cached
  // module survives for later inits.
  g_module = module.get();
  Py_INCREF(g_module);
  return module.release();
}
