// One visitor out of several lambdas, for std::visit over the program's variants.
#pragma once

namespace qel_core {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace qel_core
