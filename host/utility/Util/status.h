// Util::Status: the result of every class operation of the host and the
// library: a numeric code, a fixed English message and named attributes.
//
// Success is a code of 0 or more: the one positive code the preference
// library makes (6042 "There is no record with this record ID") is a notice,
// not a failure, so Succeeded() is true for it. Callers that must tell 6042
// from plain success test GetStatusCode().
//
// Thread-safety: a Status is a plain value; the four shared statuses are
// constant after load and may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Util/export.h"

// <windows.h> defines GetMessage as GetMessageA or GetMessageW. Whichever
// header a Windows program includes first, the member keeps its own name
// here, and a call that the macro renames finds the same message under the
// macro's name (GetMessageA/GetMessageW below), so the names the DLL exports
// never change.
#pragma push_macro("GetMessage")
#undef GetMessage

namespace Util {

class UTIL_API Status {
public:
    enum class AttributeKind : std::uint8_t { kText, kInt, kLong };
    struct Attribute {
        std::string name;
        AttributeKind kind;
        std::int32_t number;  // kInt and kLong
        std::string text;     // kText
    };

    // The shared statuses: success (code 0), generic failure, a missing
    // argument (no transaction or no SQL communication area), failed allocation.
    static const Status& GetSucceeded();
    static const Status& GetFailed();
    static const Status& GetNullPtrArg();
    static const Status& GetAllocFailed();

    // `message` must outlive every copy (a fixed literal in practice).
    Status(std::int32_t code, const char* message);
    Status(const Status&) = default;
    Status& operator=(const Status&) = default;
    Status(Status&&) noexcept = default;
    Status& operator=(Status&&) noexcept = default;
    ~Status() = default;

    // Codes of 0 and above succeed (6042 included); negative codes fail.
    bool Succeeded() const { return code_ >= 0; }
    bool Failed() const { return code_ < 0; }
    std::int32_t GetStatusCode() const { return code_; }
    const char* GetMessage() const { return message_; }
#if defined(_WIN32)
    const char* GetMessageA() const {
        return message_;
    }
    const char* GetMessageW() const {
        return message_;
    }
#endif

    // Setting a name again replaces its earlier value. A null value of the
    // text form stores an empty text.
    void SetAttribute(const char* name, const char* value);
    void SetAttribute(const char* name, int value);
    // The width of `long` differs between platforms; the stored value is the
    // low 32 bits, as the 32-bit platform long the callers were written for.
    void SetAttribute(const char* name, long value);

    // Null when the attribute was never set.
    const Attribute* FindAttribute(const char* name) const;
    const std::vector<Attribute>& GetAttributes() const {
        return attributes_;
    }

private:
    // The attribute named `name`, added as an empty text when new.
    Attribute& Slot(const char* name);

    std::int32_t code_;
    const char* message_;
    std::vector<Attribute> attributes_;
};

}  // namespace Util

#pragma pop_macro("GetMessage")
