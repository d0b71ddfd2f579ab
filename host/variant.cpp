/*
 * Converts a variant to text, checking its type before each access.
 */
#include "host/variant.h"

namespace corvane {

QString Variant::toText() const
{
    if (isText())
        return text();
    if (isInt())
        return QString::number(toInt());
    return {};
}

} // namespace corvane
