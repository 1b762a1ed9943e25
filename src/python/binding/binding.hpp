// The binding layer in one include: owning references, the call frame, converters, classes
// and the generated entry points. A group's registration file is mostly declarations:
//
//   // a result class over a plain record
//   template <> struct py::PyClass<anchor::FailureResult> {
//       static constexpr const char* name = "tervalo._nativecore.FailureResult";
//       static constexpr const char* doc = "...";
//       static inline PyGetSetDef getset[] = {
//           py::field<&anchor::FailureResult::failed>("failed", "optional attribute doc"),
//           {}};
//       static std::string repr(const anchor::FailureResult& r);  // built with core/text.hpp
//   };
//
//   // a function: the signature names the parameters; the native parameter types choose the
//   // converters; returning Expected<T> turns a ModelError into ValueError
//   constexpr auto sig = py::signature("simulate_component_failure", {"a", "b"});
//   Expected<anchor::FailureResult> run(const std::vector<double>& a, uint64_t b);
//   PyMethodDef def = py::function<sig, &run>("...");  // the prose; the signature heads it
//
//   int register_group(PyObject* m) { return py::add_entries(m, {py::cls<FailureResult>(),
//                                                                 py::fn(def)}); }
//
// Methods: py::method_signature("Class", "name", {...}) with py::method<sig, &fn, Access>,
// where fn takes the object's value first (const T& for shared, T& for exclusive access);
// list them in PyClass<T>::methods. A constructible class gives PyClass<T>::construct =
// py::constructor<sig, &make>() (make returns T or Expected<T>).
#pragma once

#include "python/binding/classes.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/frame.hpp"
#include "python/binding/function.hpp"
#include "python/binding/ref.hpp"
