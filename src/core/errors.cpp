/*
 * Names a failure by testing its dynamic type, and rethrows a stored exception to build its
 * "<kind>: <message>" text.
 */
#include "core/errors.h"

#include <filesystem>
#include <new>

namespace tolv {

std::string failure_kind(const std::exception& e) {
    if (auto* t = dynamic_cast<const TolvError*>(&e)) return t->kind();
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "RuntimeError";
}

QString describe_failure(const std::exception_ptr& ep) {
    try {
        if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return QString::fromStdString(failure_kind(e)) + QStringLiteral(": ") + QString::fromUtf8(e.what());
    } catch (...) {
    }
    // Reached when ep is null, since nothing is rethrown then, or when the thrown object does not
    // derive from std::exception.
    return QStringLiteral("RuntimeError: unknown failure");
}

}  // namespace tolv
