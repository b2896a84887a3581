#include "zalvolib_internal.hpp"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <random>

namespace zalvolib
{

void journalSend(const std::vector<std::string>& fields, size_t locationAt,
                 const CodeLocation& where)
{
    const std::string location[] = {
        std::string("CODE_FILE=") + where.file,
        "CODE_LINE=" + std::to_string(where.line),
        std::string("CODE_FUNC=") + where.function,
    };
    std::vector<iovec> iov;
    iov.reserve(fields.size() + std::size(location));
    auto add = [&iov](const std::string& field) {
        iov.push_back({const_cast<char*>(field.data()), field.size()});
    };
    for (size_t i = 0; i < fields.size(); ++i)
    {
        if (i == locationAt)
        {
            for (const auto& field : location)
            {
                add(field);
            }
        }
        add(fields[i]);
    }
    if (locationAt >= fields.size())
    {
        for (const auto& field : location)
        {
            add(field);
        }
    }
    // The journal's answer is deliberately not examined: a refused entry
    // must not turn into a failed log call.
    sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
}

namespace
{

// Each entry gets an id of its own: a random start per process, so that
// entries of different programs and runs do not collide, counted up per
// entry so that the ids of one program keep its order.
uint64_t nextTransactionId()
{
    static std::atomic<uint64_t> next{[] {
        std::random_device seed;
        return (uint64_t{seed()} << 32) | seed();
    }()};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

void logAt(phosphor::logging::level level, const std::string& message,
           const std::vector<std::string>& metadata, const CodeLocation& where)
{
    std::vector<std::string> fields;
    fields.reserve(metadata.size() + 3);
    fields.push_back("MESSAGE=" + message);
    fields.push_back("PRIORITY=" +
                     std::to_string(static_cast<unsigned>(level)));
    fields.push_back("TRANSACTION_ID=" + std::to_string(nextTransactionId()));
    fields.insert(fields.end(), metadata.begin(), metadata.end());
    journalSend(fields, 3, where);
}

void complain(const std::string& text)
{
    std::cerr << text << std::endl;
}

} // namespace zalvolib
