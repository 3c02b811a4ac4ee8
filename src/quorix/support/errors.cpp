/*
 * Builds the texts that name exceptions: type names are demangled through the C++ ABI demangler,
 * falling back to the raw name, and descriptions read "<type>: <what()>".
 */
#include "quorix/support/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quorix::support {

std::string exception_type_name(const std::exception& error)
{
    // typeid of a polymorphic reference names the dynamic type, so a TimeoutError caught as
    // std::exception is still named quorix::TimeoutError.
    return type_name(typeid(error));
}

std::string type_name(const std::type_info& type)
{
    const char* mangled = type.name();
    int status = 0;
    // The demangler returns malloc'd memory, which std::free releases; on failure it returns null
    // with a nonzero status.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

std::string describe_exception(const std::exception& error)
{
    return exception_type_name(error) + ": " + error.what();
}

std::string describe_exception(std::exception_ptr error)
{
    if (!error) return "unknown error";
    try {
        // Rethrown only to look at it: a null pointer reads "unknown error", a payload not derived
        // from std::exception "unknown exception".
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe_exception(e);
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace quorix::support
