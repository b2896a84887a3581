// The library's reply parsers (paged component information, trace logs and
// certificate chain, the boot partition record and the BKC manifest) over
// replies taken from the input: the program's own transport hands them out
// one by one.  Input: a selector byte, then replies as a 2-byte length
// (little-endian) and that many bytes.

#include "erotlib.hpp"
#include "fuzz_replies.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    setFuzzReplies(data + 1, size - 1);
    uint8_t status = 0;
    uint32_t count = 0;
    switch (data[0] % 8)
    {
        case 0:
        case 1:
        case 2:
        {
            ComponentInfoEntry* e = nullptr;
            ErotReadComponentInfo(2 + data[0] % 8, &count, &e, &status);
            std::free(e);
            break;
        }
        case 3:
        case 4:
        {
            TraceLogEntry* e = nullptr;
            uint8_t overflow = 0;
            ErotReadTraceLog(data[0] % 8 == 3 ? erot_opcode::traceLog
                                              : erot_opcode::debugTraceLog,
                             &count, &e, &overflow, &status);
            std::free(e);
            break;
        }
        case 5:
        {
            CertificateChain* chain = nullptr;
            ErotGetCertificateChain(&chain, &status);
            std::free(chain);
            break;
        }
        case 6:
        {
            BPREntry* e = nullptr;
            ErotBPRRead(&count, &e, &status);
            std::free(e);
            break;
        }
        default:
        {
            BKCManifestEntry* e = nullptr;
            ErotGetBKCManifest(&count, &e, &status);
            std::free(e);
            break;
        }
    }
    return 0;
}
