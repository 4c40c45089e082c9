/*
 * A message's properties live in one vector that is searched front to back by tag. set replaces a
 * value in place or appends it, remove drops every entry with the tag, and each typed getter goes
 * through find and then checks which variant alternative is held.
 */
#include "export/mapi/mapi_message.h"

#include <algorithm>

namespace quill::mapi {

// Replacing in place keeps the tag's first position, so the writers see properties in the order
// they were first set.
void PropertyBag::set(std::uint32_t tag, PropValue value) {
    for (Property& p : m_props) {
        if (p.tag == tag) {
            p.value = std::move(value);
            return;
        }
    }
    m_props.push_back({tag, std::move(value)});
}

// Because set never stores a tag twice, this normally removes at most one entry; erase_if would
// still drop duplicates.
void PropertyBag::remove(std::uint32_t tag) {
    std::erase_if(m_props, [tag](const Property& p) { return p.tag == tag; });
}

const Property* PropertyBag::find(std::uint32_t tag) const {
    auto it = std::find_if(m_props.begin(), m_props.end(),
                           [tag](const Property& p) { return p.tag == tag; });
    return it == m_props.end() ? nullptr : &*it;
}

namespace {
// An absent tag and a value of another alternative both give nullopt, so an int64 stored under a
// tag reads as empty through get_int32.
template <typename T> std::optional<T> get_as(const PropertyBag& bag, std::uint32_t tag) {
    const Property* p = bag.find(tag);
    if (!p)
        return std::nullopt;
    if (const T* v = std::get_if<T>(&p->value))
        return *v;
    return std::nullopt;
}
} // namespace

std::optional<std::int32_t> PropertyBag::get_int32(std::uint32_t tag) const {
    return get_as<std::int32_t>(*this, tag);
}
std::optional<bool> PropertyBag::get_bool(std::uint32_t tag) const {
    return get_as<bool>(*this, tag);
}
std::optional<FileTime> PropertyBag::get_time(std::uint32_t tag) const {
    return get_as<FileTime>(*this, tag);
}
// Returns a pointer into the bag's vector, which is valid only until the next set or remove.
const std::string* PropertyBag::get_string(std::uint32_t tag) const {
    const Property* p = find(tag);
    return p ? std::get_if<std::string>(&p->value) : nullptr;
}

} // namespace quill::mapi
