// Util::Status: codes, fixed messages and named attributes. Every class
// operation of the host and of the preference library answers one of these,
// so copies are cheap when there are no attributes (the common case) and the
// message is never copied: it is a literal that outlives every status.

#include "Util/status.h"

#include <cstring>

namespace Util {

namespace {

// Codes and texts of the shared statuses. The numbers are fixed: callers
// store and compare them.
constexpr std::int32_t kCodeSucceeded = 0;
constexpr std::int32_t kCodeFailed = -1;
constexpr std::int32_t kCodeNullPtrArg = -2;
constexpr std::int32_t kCodeAllocFailed = -3;

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

const Status& Status::GetSucceeded() {
    static const Status status(kCodeSucceeded, "The operation succeeded.");
    return status;
}

const Status& Status::GetFailed() {
    static const Status status(kCodeFailed, "The operation failed.");
    return status;
}

const Status& Status::GetNullPtrArg() {
    static const Status status(kCodeNullPtrArg, "A required argument was null.");
    return status;
}

const Status& Status::GetAllocFailed() {
    static const Status status(kCodeAllocFailed, "Memory could not be allocated.");
    return status;
}

Status::Status(std::int32_t code, const char* message) : code_(code), message_(OrEmpty(message)) {}

Status::Attribute& Status::Slot(const char* name) {
    const char* key = OrEmpty(name);
    for (Attribute& a : attributes_) {
        if (a.name == key) return a;
    }
    attributes_.push_back(Attribute{key, AttributeKind::kText, 0, std::string()});
    return attributes_.back();
}

void Status::SetAttribute(const char* name, const char* value) {
    Attribute& a = Slot(name);
    a.kind = AttributeKind::kText;
    a.number = 0;
    a.text = OrEmpty(value);
}

void Status::SetAttribute(const char* name, int value) {
    Attribute& a = Slot(name);
    a.kind = AttributeKind::kInt;
    a.number = static_cast<std::int32_t>(value);
    a.text.clear();
}

void Status::SetAttribute(const char* name, long value) {
    Attribute& a = Slot(name);
    a.kind = AttributeKind::kLong;
    // Modular conversion (C++20): the low 32 bits, as the callers' 32-bit long.
    a.number = static_cast<std::int32_t>(value);
    a.text.clear();
}

const Status::Attribute* Status::FindAttribute(const char* name) const {
    const char* key = OrEmpty(name);
    for (const Attribute& a : attributes_) {
        if (a.name == key) return &a;
    }
    return nullptr;
}

}  // namespace Util
