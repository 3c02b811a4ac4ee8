#pragma once
// The error classes of the system; their texts are the system's own words.

#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace quorix {

// A value outside its vocabulary (message type, priority, task status, ...).
class InvalidValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A value of the wrong kind where a record field needs a particular one (a number where a text
// belongs, a list where a map belongs).
class WrongTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A required key that a record lacks.
class MissingKeyError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// A hook that a subclass must provide and did not.
class NotImplementedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// An operation that ran past its time-out.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace support {

// "<demangled type>: <what()>" of an exception, the stand-in for a traceback in texts and logs.
std::string describe_exception(const std::exception& error);
std::string describe_exception(std::exception_ptr error);

// The demangled type name of an exception ("quorix::InvalidValueError").
std::string exception_type_name(const std::exception& error);

// The demangled name of any type ("quorix::agents::async_core::AsyncCatalog").
std::string type_name(const std::type_info& type);

}  // namespace support
}  // namespace quorix
