// A downcast that tries the exact class first.
//
// Where a base pointer almost always holds one particular class, comparing
// its dynamic type with that class is a few instructions, while the general
// cast walks the class graph. ExactFirstCast<T>(p) answers as
// dynamic_cast<T*>(p) does (null for null or another class), taking the
// short way when *p is exactly a T.
#pragma once

#include <typeinfo>

namespace zor {

template <class T, class Base>
T* ExactFirstCast(Base* p) {
  if (p != nullptr && typeid(*p) == typeid(T)) return static_cast<T*>(p);
  return dynamic_cast<T*>(p);
}

}  // namespace zor
