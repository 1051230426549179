// NumPy arrays of uint8, float64 and int32 in and out, beside the float32 helpers of arrays.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorb_py/binding/binding.hpp"

namespace quorb_py::arrays {

/// An argument that is a NumPy array of native uint8 (any number of dimensions).
struct U8Array {
  binding::Ref array;
};
/// An argument that is a NumPy array of native float64 (any number of dimensions).
struct F64Array {
  binding::Ref array;
};
/// An argument that is a NumPy array whose dtype is equivalent to native int32.
struct I32Array {
  binding::Ref array;
};

/// New arrays of shape (height, width) that take over `samples` without copying.
[[nodiscard]] binding::PyResult<binding::Ref> u8_array(std::uint64_t width, std::uint64_t height,
                                                       std::vector<std::uint8_t> samples);
[[nodiscard]] binding::PyResult<binding::Ref> f64_array(std::uint64_t width, std::uint64_t height,
                                                        std::vector<double> samples);
/// A new int32 array of shape (rows, columns) with a copy of `samples`.
[[nodiscard]] binding::PyResult<binding::Ref> i32_array(std::uint64_t rows, std::uint64_t columns,
                                                        std::span<const std::int32_t> samples);

}  // namespace quorb_py::arrays

template <>
struct quorb_py::binding::FromPy<quorb_py::arrays::U8Array> {
  static PyResult<quorb_py::arrays::U8Array> convert(PyObject* o);
};
template <>
struct quorb_py::binding::FromPy<quorb_py::arrays::F64Array> {
  static PyResult<quorb_py::arrays::F64Array> convert(PyObject* o);
};
template <>
struct quorb_py::binding::FromPy<quorb_py::arrays::I32Array> {
  static PyResult<quorb_py::arrays::I32Array> convert(PyObject* o);
};
