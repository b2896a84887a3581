#pragma once

// Every object a client can address: an instance ID (its slot in the
// registry), a name, a type and version, reservations, members, and the
// method descriptors whose position is the method ID.  Methods 0-7 are the
// base methods every class offers.

#include "streams.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelko::classes
{

class base;

class methodDescBase
{
  public:
    methodDescBase(const char* name, const char* signature, bool needsLock) :
        name(name), signature(signature), needsLock(needsLock)
    {}
    virtual ~methodDescBase() = default;

    virtual uint32_t invoke(inputStream& in, outputStream& out,
                            statusStream& status, statusStream& error) = 0;

    const char* name;
    const char* signature;
    bool needsLock;
};

template <class X>
class methodDesc : public methodDescBase
{
  public:
    using Handler = uint32_t (X::*)(inputStream&, outputStream&, statusStream&,
                                    statusStream&);

    methodDesc(X& owner, const char* name, const char* signature,
               bool needsLock, Handler handler) :
        methodDescBase(name, signature, needsLock),
        owner_(owner), handler_(handler)
    {}

    uint32_t invoke(inputStream& in, outputStream& out, statusStream& status,
                    statusStream& error) override
    {
        return (owner_.*handler_)(in, out, status, error);
    }

  private:
    X& owner_;
    Handler handler_;
};

class base
{
  public:
    base(const char* name, const char* type, int major, int minor, int point);
    virtual ~base();
    base(const base&) = delete;
    base& operator=(const base&) = delete;

    uint32_t id() const
    {
        return id_;
    }
    const char* name() const
    {
        return name_;
    }
    const char* type() const
    {
        return type_;
    }
    uint32_t methodCount() const
    {
        return methodCount_;
    }
    methodDescBase& method(uint32_t methodId)
    {
        return *methods_[methodId];
    }
    const base* parent() const
    {
        return parent_;
    }

  protected:
    template <class X>
    void addMethod(X& self, const char* name, const char* signature,
                   bool needsLock, typename methodDesc<X>::Handler handler)
    {
        methods_.push_back(std::make_unique<methodDesc<X>>(
            self, name, signature, needsLock, handler));
    }
    // Called by each class once its own descriptors are added.
    void methodsComplete()
    {
        methodCount_ = static_cast<uint32_t>(methods_.size());
    }
    void addMember(base& member);

  private:
    uint32_t type(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t version(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t members(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t methods(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t methodsVerbose(inputStream&, outputStream&, statusStream&,
                            statusStream&);
    uint32_t available(inputStream&, outputStream&, statusStream&,
                       statusStream&);
    uint32_t reserve(inputStream&, outputStream&, statusStream&, statusStream&);
    uint32_t unreserve(inputStream&, outputStream&, statusStream&,
                       statusStream&);

    uint32_t id_ = 0;
    const char* name_;
    const char* type_;
    int major_;
    int minor_;
    int point_;
    bool reserved_ = false;
    std::string reservedBy_;
    std::string reserveComment_;
    std::vector<base*> members_;
    base* parent_ = nullptr;
    uint32_t methodCount_ = 0;
    std::vector<std::unique_ptr<methodDescBase>> methods_;
};

// The process's instances by ID; slot 0 belongs to the "device" instance.
class instanceRegistry
{
  public:
    static uint32_t enroll(base& instance);
    static void withdraw(const base& instance);
    static size_t size();
    // Null for an empty slot or an ID past the end.
    static base* at(uint32_t id);
    // Instances that are no member of another, in ID order.
    static std::vector<base*> roots();
};

// Writes one reply block: length placeholder, result, data, close.
template <class Data>
uint32_t reply(outputStream& out, uint32_t result, Data&& data)
{
    out.openLengthPlaceholder();
    out.writeU32(result);
    data();
    out.closeLengthPlaceholder();
    return result;
}

inline uint32_t reply(outputStream& out, uint32_t result)
{
    return reply(out, result, [] {});
}

} // namespace pelko::classes
