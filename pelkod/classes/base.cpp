/*
 * Gives every instance an ID and a method table, and answers the eight methods common to all of
 * them. The constructor fills the table first and then enrolls the instance; the destructor
 * withdraws it. The registry holds plain pointers and owns nothing, so an instance must stay alive
 * while it is used through it. Handlers that take arguments read them from the input stream, and
 * each handler writes one block through reply(), whose result code is also what it returns.
 */
#include "classes/base.hpp"

#include "debug_log.hpp"

#include <algorithm>
#include <cstring>

namespace pelko::classes
{

namespace
{

std::vector<base*>& slots()
{
    // A function-local static is built on first use, so instances with static storage can enroll
    // whatever the initialisation order of the source files.
    static std::vector<base*> registry;
    return registry;
}

bool isDevice(const base& instance)
{
    return std::strcmp(instance.type(), "device") == 0;
}

} // namespace

// The ID is the slot index. Slot 0 is filled with null when another type comes first, so that
// instance gets 1 and a later device still gets 0.
uint32_t instanceRegistry::enroll(base& instance)
{
    auto& r = slots();
    if (isDevice(instance))
    {
        if (r.empty())
        {
            r.push_back(nullptr);
        }
        r[0] = &instance;
        return 0;
    }
    if (r.empty())
    {
        r.push_back(nullptr);
    }
    r.push_back(&instance);
    return static_cast<uint32_t>(r.size() - 1);
}

void instanceRegistry::withdraw(const base& instance)
{
    auto& r = slots();
    for (auto& slot : r)
    {
        if (slot == &instance)
        {
            // The slot is emptied, not erased, since erasing would shift the IDs of later
            // instances.
            slot = nullptr;
        }
    }
    // Empty slots at the end are dropped and their IDs given out again: with slots 0 to 3 in use,
    // withdrawing 2 leaves a gap, and withdrawing 3 next drops both, so the next instance gets 2.
    while (!r.empty() && r.back() == nullptr)
    {
        r.pop_back();
    }
}

size_t instanceRegistry::size()
{
    return slots().size();
}

base* instanceRegistry::at(uint32_t id)
{
    return id < slots().size() ? slots()[id] : nullptr;
}

std::vector<base*> instanceRegistry::roots()
{
    std::vector<base*> out;
    for (base* b : slots())
    {
        if (b != nullptr && b->parent() == nullptr)
        {
            out.push_back(b);
        }
    }
    return out;
}

base::base(const char* name, const char* type, int major, int minor,
           int point) :
    name_(name),
    type_(type), major_(major), minor_(minor), point_(point)
{
    // The order of these calls fixes method IDs 0 to 7; a derived class's methods follow from 8.
    addMethod(*this, "type", "string base.type(void)", false, &base::type);
    addMethod(*this, "version",
              "struct { int major; int minor; int point } version(void)", false,
              &base::version);
    addMethod(*this, "members",
              "struct { string name; int id } [] members(void)", false,
              &base::members);
    addMethod(*this, "methods",
              "struct { string name; int id } [] methods(void)", false,
              &base::methods);
    addMethod(*this, "methodsVerbose",
              "struct { string name; int id; string signature; } [] "
              "methodsVerbose(void)",
              false, &base::methodsVerbose);
    addMethod(*this, "available",
              "struct { bool reserved; string name; string comment; } "
              "available(void)",
              false, &base::available);
    addMethod(*this, "reserve", "void reserve(string name, string comment)",
              true, &base::reserve);
    addMethod(*this, "unreserve", "void unreserve(void)", true,
              &base::unreserve);
    methodsComplete();
    // Enrolling needs type_ to be set, as it decides between slot 0 and a new slot.
    id_ = instanceRegistry::enroll(*this);
    debugLog(4,
             "Registering PELKO class of type %s, version %d.%d.%d; name = "
             "\"%s\"; ID = %d",
             type_, major_, minor_, point_, name_, static_cast<int>(id_));
}

base::~base()
{
    instanceRegistry::withdraw(*this);
}

void base::addMember(base& member)
{
    // Just the pointer is kept, so the owner must keep the member alive; the parent link takes it
    // out of roots().
    members_.push_back(&member);
    member.parent_ = this;
}

uint32_t base::type(inputStream&, outputStream& out, statusStream&,
                    statusStream&)
{
    return reply(out, 0, [&] { out.writeString(type_); });
}

uint32_t base::version(inputStream&, outputStream& out, statusStream&,
                       statusStream&)
{
    return reply(out, 0, [&] {
        out.writeU32(static_cast<uint32_t>(major_));
        out.writeU32(static_cast<uint32_t>(minor_));
        out.writeU32(static_cast<uint32_t>(point_));
    });
}

uint32_t base::members(inputStream&, outputStream& out, statusStream&,
                       statusStream&)
{
    return reply(out, 0, [&] {
        out.writeU32(static_cast<uint32_t>(members_.size()));
        for (const base* m : members_)
        {
            out.writeString(m->name_);
            out.writeU32(m->id_);
        }
    });
}

uint32_t base::methods(inputStream&, outputStream& out, statusStream&,
                       statusStream&)
{
    return reply(out, 0, [&] {
        // methodCount_ changes only in methodsComplete(), so descriptors added after its last call
        // are not listed.
        out.writeU32(methodCount_);
        for (uint32_t i = 0; i < methodCount_; ++i)
        {
            out.writeString(methods_[i]->name);
            out.writeU32(i);
        }
    });
}

uint32_t base::methodsVerbose(inputStream&, outputStream& out, statusStream&,
                              statusStream&)
{
    return reply(out, 0, [&] {
        out.writeU32(methodCount_);
        for (uint32_t i = 0; i < methodCount_; ++i)
        {
            out.writeString(methods_[i]->name);
            out.writeU32(i);
            out.writeString(methods_[i]->signature);
        }
    });
}

uint32_t base::available(inputStream&, outputStream& out, statusStream&,
                         statusStream&)
{
    return reply(out, 0, [&] {
        out.writeByte(reserved_ ? 1 : 0);
        out.writeString(reservedBy_);
        out.writeString(reserveComment_);
    });
}

uint32_t base::reserve(inputStream& in, outputStream& out, statusStream&,
                       statusStream&)
{
    const std::string_view who = in.readString();
    const std::string_view comment = in.readString();
    // One check after both reads covers either failing, and no reservation state has changed at
    // that point.
    if (in.error())
    {
        debugLog(1, "Input stream error");
        return reply(out, 1002);
    }
    if (reserved_)
    {
        return reply(out, 1008);
    }
    reserved_ = true;
    // Assigning to std::string copies the text, because a view owns none and the reservation
    // outlasts this call.
    reservedBy_ = who;
    reserveComment_ = comment;
    return reply(out, 0);
}

uint32_t base::unreserve(inputStream&, outputStream& out, statusStream&,
                         statusStream&)
{
    const bool was = reserved_;
    reserved_ = false;
    reservedBy_.clear();
    reserveComment_.clear();
    // 1009 tells the client that there was no reservation to drop.
    return reply(out, was ? 0 : 1009);
}

} // namespace pelko::classes
