// Callbacks the transport runs: one-shot closures delete themselves after
// running, permanent ones belong to whoever created them.
#pragma once

#include <type_traits>
#include <utility>

namespace vrpc {

// The interface the transport passes around as a bare pointer. A subclass built to delete itself
// frees the object inside run(), so a caller must not touch the closure after running a one-shot
// one.
class closure {
public:
  // Virtual, so deleting through a closure pointer destroys the concrete subclass and its stored
  // arguments.
  virtual ~closure() {}
  virtual void run() = 0;
};

namespace internal {

template <typename Class, typename Arg1>
class method_closure_1 : public closure {
public:
  typedef void (Class::*method_type)(Arg1);
  // Decayed so that the argument is stored by value. For example, an Arg1 of const std::string& is
  // kept as a std::string that outlives the caller's variable.
  typedef typename std::decay<Arg1>::type arg1_type;

  method_closure_1(Class* object, method_type method, bool delete_after_run, arg1_type arg1)
      : object_(object), method_(method), delete_after_run_(delete_after_run), arg1_(std::move(arg1)) {}

  void run() override {
    // The call may delete the object, so the flag is read first.
    const bool delete_after_run = delete_after_run_;
    (object_->*method_)(arg1_);
    if (delete_after_run) delete this;
  }

private:
  // The closure never deletes the object, so the object has to stay valid until the last run.
  Class* object_;
  method_type method_;
  bool delete_after_run_;
  arg1_type arg1_;
};

template <typename Class, typename Arg1, typename Arg2>
class method_closure_2 : public closure {
public:
  typedef void (Class::*method_type)(Arg1, Arg2);
  typedef typename std::decay<Arg1>::type arg1_type;
  typedef typename std::decay<Arg2>::type arg2_type;

  method_closure_2(Class* object, method_type method, bool delete_after_run, arg1_type arg1, arg2_type arg2)
      : object_(object),
        method_(method),
        delete_after_run_(delete_after_run),
        arg1_(std::move(arg1)),
        arg2_(std::move(arg2)) {}

  void run() override {
    const bool delete_after_run = delete_after_run_;
    // The call gets a fresh copy. If Arg2 is a non-const reference, changes land in the copy, so a
    // permanent closure passes the same value on every run.
    arg2_type arg2 = arg2_;
    (object_->*method_)(arg1_, arg2);
    if (delete_after_run) delete this;
  }

private:
  Class* object_;
  method_type method_;
  bool delete_after_run_;
  arg1_type arg1_;
  arg2_type arg2_;
};

// The stored arguments are passed as they are. A function taking a non-const reference therefore
// changes the value that later runs of a permanent closure see.
template <typename Arg1, typename Arg2, typename Arg3, typename Arg4>
class function_closure_4 : public closure {
public:
  typedef void (*function_type)(Arg1, Arg2, Arg3, Arg4);
  typedef typename std::decay<Arg1>::type arg1_type;
  typedef typename std::decay<Arg2>::type arg2_type;
  typedef typename std::decay<Arg3>::type arg3_type;
  typedef typename std::decay<Arg4>::type arg4_type;

  function_closure_4(function_type function, bool delete_after_run, arg1_type arg1, arg2_type arg2,
                     arg3_type arg3, arg4_type arg4)
      : function_(function),
        delete_after_run_(delete_after_run),
        arg1_(std::move(arg1)),
        arg2_(std::move(arg2)),
        arg3_(std::move(arg3)),
        arg4_(std::move(arg4)) {}

  void run() override {
    const bool delete_after_run = delete_after_run_;
    function_(arg1_, arg2_, arg3_, arg4_);
    if (delete_after_run) delete this;
  }

private:
  function_type function_;
  bool delete_after_run_;
  arg1_type arg1_;
  arg2_type arg2_;
  arg3_type arg3_;
  arg4_type arg4_;
};

}  // namespace internal

// A permanent closure: it may run any number of times and its owner deletes it.
template <typename Class, typename Arg1, typename Arg2, typename Value1, typename Value2>
closure* new_permanent_callback(Class* object, void (Class::*method)(Arg1, Arg2), Value1&& arg1,
                                Value2&& arg2) {
  // Value1 and Value2 are deduced apart from the method's parameters and converted into the stored
  // types. For example, a string literal for a const std::string& parameter becomes a std::string.
  return new internal::method_closure_2<Class, Arg1, Arg2>(object, method, false, std::forward<Value1>(arg1),
                                                           std::forward<Value2>(arg2));
}

}  // namespace vrpc
