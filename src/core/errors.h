#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <QString>

namespace tolv {

// A failure that knows its kind name. Engines report an escaped failure as
// "<kind>: <message>"; our own refusals are of kind "RuntimeError".
class TolvError : public std::runtime_error {
  public:
    TolvError(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
    TolvError(std::string kind, const QString& message) : TolvError(std::move(kind), message.toStdString()) {}

    const std::string& kind() const noexcept { return kind_; }
    QString message() const { return QString::fromUtf8(what()); }

  private:
    std::string kind_;
};

// The program's own refusal.
class RuntimeError : public TolvError {
  public:
    explicit RuntimeError(const std::string& message) : TolvError("RuntimeError", message) {}
    explicit RuntimeError(const QString& message) : TolvError("RuntimeError", message) {}
};

// Kind name of any failure: ours carry it, file-system failures read "OSError",
// everything else from the standard library "RuntimeError".
std::string failure_kind(const std::exception& e);

// "<kind>: <message>" for the failure held by `ep` (an unknown throw reads "RuntimeError: unknown failure").
QString describe_failure(const std::exception_ptr& ep);

}  // namespace tolv
