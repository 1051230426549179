// Heap type creation through the stable interface.
#include "quorb_py/binding/types.hpp"

#include "quorb_py/binding/fault.hpp"

namespace quorb_py::binding::detail {
namespace {

// Installed as tp_new whenever a ClassSpec gives no constructor. The class name comes from the
// `__name__` of the type being called, and a failed lookup leaves that lookup's own error set
// instead of the TypeError.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return entry([&]() -> PyResult<Ref> {
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    if (!name) return raised();
    return raise(PyExc_TypeError, "No constructor defined for " + display(name.get()));
  });
}

}  // namespace

// Dealloc and tp_new are always set; doc, methods and getset only when the spec gives them, then
// the extra slots in order.
PyObject* create_heap_type(const ClassSpec& spec, int basic_size, destructor dealloc) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back(
      {Py_tp_new, reinterpret_cast<void*>(spec.constructor ? spec.constructor : &no_constructor)});
  if (spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  for (const auto& s : spec.slots) slots.push_back(s);
  // PyType_FromSpec reads slots until this zero entry, which is why ClassSpec::slots must not
  // carry its own.
  slots.push_back({0, nullptr});
  // Only Py_TPFLAGS_DEFAULT is set, without Py_TPFLAGS_BASETYPE, so Python code cannot subclass
  // the resulting class.
  PyType_Spec type_spec{spec.qualified_name, basic_size, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  return PyType_FromSpec(&type_spec);
}

}  // namespace quorb_py::binding::detail
