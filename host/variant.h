#pragma once
// Variant: the untyped value that crosses a late-bound call. It is empty, a
// 32-bit signed integer, or a text. Texts are kept as QString; toText() turns
// any variant into text the way the window's code expects (empty -> "").

#include <QString>
#include <cstdint>
#include <variant>

namespace corvane {

class Variant {
  public:
    Variant() = default;
    Variant(std::int32_t i) : value_(i) {}
    Variant(QString s) : value_(std::move(s)) {}
    Variant(const char* s) : value_(QString::fromUtf8(s)) {}

    bool isEmpty() const { return std::holds_alternative<std::monostate>(value_); }
    bool isInt() const { return std::holds_alternative<std::int32_t>(value_); }
    bool isText() const { return std::holds_alternative<QString>(value_); }

    // Precondition: isInt() / isText().
    std::int32_t toInt() const { return std::get<std::int32_t>(value_); }
    const QString& text() const { return std::get<QString>(value_); }

    // Any variant as text: empty gives "", an integer its decimal digits.
    QString toText() const;

    friend bool operator==(const Variant&, const Variant&) = default;

  private:
    std::variant<std::monostate, std::int32_t, QString> value_;
};

} // namespace corvane
