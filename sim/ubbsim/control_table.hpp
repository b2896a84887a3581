/*
 * Matches a request, already split into words, against a constant table and yields the row that
 * names its handler. findForm() walks the table and scores each row with formMatch(), which
 * compares word by word and asks isPlaceholder() which words accept any value; the score is the
 * number of words matched. Arguments are neither parsed nor counted here, so a match says only
 * that the leading words fit. There is no mutable state, so calls from several threads do not
 * disturb each other.
 */
#pragma once

// Every control request the board answers, as one table: the server
// dispatches by it and `ubbsim-ctl help` prints it, so the list a user
// reads is the list the server parses.
//
// `words` are the request's leading words.  A word in capitals stands for
// any value (BUS, ADDR, N, TOOL, FLASH); the others must be given as
// written.  A request takes the form whose words it starts with, the one
// with the most words when several fit; a request that fits none is
// refused as unknown.  The handler reads the rest (`arguments`).

#include <string>
#include <string_view>
#include <vector>

namespace ubbsim
{

// A value stands for a family of rows, not for one request: "line get" and "line watch" both carry
// Handler::line. The value alone therefore cannot tell the rows of a family apart; the request's
// words have to.
enum class Handler
{
    // Bus, address and register are arguments in these rows, so a bare "reg get" still matches and
    // the missing values are left to the handler.
    reg,
    // The verb comes after the address, so the match has to pass over two placeholders: "fault 4
    // 0x25 nack" scores 4.
    fault,
    // Every row wants a third word, so "bus 3" alone fits none of them.
    bus,
    // Requests, releases and watches belong to the asking connection, so this family needs the
    // Session besides the board.
    line,
    oam,
    // N stands before the verb and so is one of the words; in the oam rows it follows the verb and
    // is an argument.
    rail,
    // "trace 4 0x25 clear" takes the four-word row, but an unlisted verb, as in "trace 4 0x25
    // reads", falls back to the three-word row with "reads" as an argument.
    trace,
    ubbfpga,
    // Reading and setting share one row; only the presence of the argument separates them.
    resetword,
    rmrecovery,
    // Words are compared whole, so "rmrecovery get" does not count as a beginning of "rm".
    rm,
    // The TEXT of "set" keeps its blanks, which a list of words cannot show, so the raw line is
    // needed as well.
    fru,
    // TOOL is a placeholder, so any name gets through the match; whether such a tool exists is not
    // decided here.
    tool,
    // "erot state get" has no row of its own and takes "erot state" with "get" as an argument,
    // while "erot state reset" takes its longer row.
    erot,
    // The bare "gpu N" row catches whatever the longer ones miss: "gpu 2 bogus" matches it with
    // one word left over instead of being refused as unknown.
    gpu,
    // "jtag tdo clear" outscores "jtag tdo", so "clear" is not taken for a pattern.
    jtag,
    mem,
    kcs,
    spi,
    script,
    // The word "erase" can be the second or the third. "smcflash erase /dev/mtd0" fits only the
    // two-word row, since no FLASH row has the path as its verb; with a flash name before "erase",
    // the three-word row wins.
    smcflash,
    // "retimer 3 temp 55" scores 3 and "retimer 3 temp ramp 40 2" scores 4, so the fixed and the
    // moving temperature go to different rows.
    retimer,
    faults,
    // As a first word only; in "tool ping ran" the same word fills the TOOL placeholder.
    ping,
};

// The views point at string literals in the table, so copying a row copies no text. A row built at
// run time would have to keep its text alive for as long as the views are used.
struct RequestForm
{
    // Separate words by exactly one blank: formMatch() cuts at each, and a doubled blank would
    // produce an empty word that only an empty request word equals. A literal word needs a
    // lower-case letter or a character such as a hyphen, or it will accept any value.
    std::string_view words;
    // Text for the reader only. The brackets, bars and dots are not enforced by the match, so a
    // change in what a handler accepts has to be repeated here by hand. Empty when the form takes
    // no arguments.
    std::string_view arguments;
    std::string_view meaning;
    Handler handler;
};

// clang-format off
inline constexpr RequestForm requestForms[] = {
    {"reg get", "BUS ADDR REG", "a register as the device holds it", Handler::reg},
    {"reg set", "BUS ADDR REG VALUE", "store a register whatever its write semantics (computed bits held until the model moves them)", Handler::reg},
    {"reg force", "BUS ADDR REG MASK VALUE", "hold the MASK bits of a register at VALUE until released", Handler::reg},
    {"reg release", "BUS ADDR REG", "end a register's force", Handler::reg},

    {"fault BUS ADDR nack", "[0]", "the address NACKs (ENXIO); \"nack 0\" ends this fault alone", Handler::fault},
    {"fault BUS ADDR write-error", "", "transfers without a read message fail with EIO", Handler::fault},
    {"fault BUS ADDR read-error", "", "transfers with a read message fail with EIO", Handler::fault},
    {"fault BUS ADDR short-read", "", "the last read comes back one byte short", Handler::fault},
    {"fault BUS ADDR pec-error", "", "PEC goes wrong both ways", Handler::fault},
    {"fault BUS ADDR fail-next", "N [AFTER]", "the next N transfers fail with ENXIO (after AFTER that still work)", Handler::fault},
    {"fault BUS ADDR clear", "", "clear the address's faults and the register forces of its devices", Handler::fault},

    {"bus N missing", "", "opening /dev/i2c-N fails with ENOENT", Handler::bus},
    {"bus N present", "", "the bus opens again", Handler::bus},
    {"bus N resets", "", "the writes of \"reset\" to the bus controller's i2cctrl", Handler::bus},

    {"line list", "", "the GPIO chips and their lines", Handler::line},
    {"line get", "LINE", "a GPIO line's level", Handler::line},
    {"line set", "LINE 0|1", "drive a GPIO line (models and watchers hear of it)", Handler::line},
    {"line fault", "LINE absent|request-fail|clear", "the line leaves the chip, its requests fail, or both end", Handler::line},
    {"line busy", "LINE MS", "requests of the line answer busy for MS (board clock)", Handler::line},
    {"line request", "LINE [CONSUMER]", "take the line for this connection (the GPIO stand-in)", Handler::line},
    {"line release", "LINE", "give the line back", Handler::line},
    {"line watch", "LINE [both|rising|falling]", "this connection receives \"event rising|falling SEC NSEC\" lines", Handler::line},
    {"line watch-layout", "", "this connection receives \"layout\" whenever the line list changes", Handler::line},

    {"oam plug", "N", "OAM N is present (UBB FPGA 0x63 bit N)", Handler::oam},
    {"oam unplug", "N", "OAM N is removed: its devices stop answering", Handler::oam},

    {"rail N stuck", "", "rail N's power good never comes", Handler::rail},
    {"rail N drop", "", "rail N's power good is lost while it is enabled", Handler::rail},
    {"rail N normal", "", "rail N follows its enable again", Handler::rail},
    {"rail N delay", "MS", "rail N's power good comes MS after its enable (board clock)", Handler::rail},

    {"trace BUS ADDR", "", "the last 256 transactions with the address", Handler::trace},
    {"trace BUS ADDR writes", "", "the last 256 write-only transactions", Handler::trace},
    {"trace BUS ADDR span", "", "COUNT FIRST LAST: transactions since the clear, real times (us) of the first and last", Handler::trace},
    {"trace BUS ADDR clear", "", "forget the address's transactions", Handler::trace},

    {"ubbfpga bad-side", "0|1|none", "the UBB FPGA flash side that fails configuration", Handler::ubbfpga},
    {"ubbfpga fail-configs", "N", "the next N configurations never raise TULKA_DBREQ_L", Handler::ubbfpga},
    {"ubbfpga retimer-delay", "MS", "retimers show enabled MS after GPU_BASE_PWR_EN rises", Handler::ubbfpga},

    {"resetword", "[VALUE]", "the SoC's reset event word (warm: bit 12 or 13), set or read", Handler::resetword},

    {"rmrecovery set", "STATUS RECOVERED UNRECOVERED", "plan the recovery script stand-in: exit status and OAM masks", Handler::rmrecovery},
    {"rmrecovery get", "", "STATUS RECOVERED UNRECOVERED RUNS", Handler::rmrecovery},
    {"rmrecovery ran", "", "the stand-in reports a run", Handler::rmrecovery},

    {"rm load", "BUS ADDR FILE", "a power-manager device holds FILE as if programmed with it", Handler::rm},

    {"fru BUS ADDR set", "FIELD TEXT", "a FRU EEPROM field (TEXT is the rest of the line, blanks kept)", Handler::fru},
    {"fru BUS ADDR get", "FIELD", "a FRU EEPROM field", Handler::fru},
    {"fru BUS ADDR erase", "", "erase the FRU EEPROM", Handler::fru},

    {"tool TOOL set", "STATUS", "the exit status of a platform tool's stand-in (ping, systemctl)", Handler::tool},
    {"tool TOOL get", "", "STATUS RUNS LAST-ARGS", Handler::tool},
    {"tool TOOL clear", "", "back to status 0, no runs", Handler::tool},
    {"tool TOOL ran", "[ARG...]", "the stand-in reports a run; answers its status", Handler::tool},

    {"erot silent", "0|1", "the eROT stops or starts answering", Handler::erot},
    {"erot delay", "MS", "real time before each reply", Handler::erot},
    {"erot gap", "MS", "real time between a reply's packets", Handler::erot},
    {"erot packet-payload", "N", "payload bytes a packet (1..64)", Handler::erot},
    {"erot health", "V", "byte 0 of the health poll", Handler::erot},
    {"erot fault", "bad-pec|out-of-order|truncated|lost-middle [N]", "spoil the next N replies (default 1)", Handler::erot},
    {"erot fault clear", "", "no more spoilt replies", Handler::erot},
    {"erot set-eid", "EID [OP]", "Set Endpoint ID to the bus's slave device, as bus owner", Handler::erot},
    {"erot send", "EID TO TAG BYTE...", "an unprompted message to the slave device", Handler::erot},
    {"erot last-response", "", "hex of the last response the eROT received", Handler::erot},
    {"erot stats", "", "requests, dropped packets, bytes on the bus each way", Handler::erot},
    {"erot resets", "", "the writes of \"reset\" to the eROT bus's i2cctrl", Handler::erot},
    {"erot state", "[get]", "the persistent root-of-trust state as JSON", Handler::erot},
    {"erot state reset", "", "the factory state", Handler::erot},
    {"erot state set", "KEY JSON", "one key of the state", Handler::erot},
    {"erot smcfpga", "active|inactive HEX", "the payload digest of one SMC FPGA side", Handler::erot},
    {"erot certs", "FILE|clear", "the certificate chain (DER, root first), or none", Handler::erot},
    {"erot tracelog", "N [SEVERITY] [OVERFLOW]", "N generated trace log entries", Handler::erot},
    {"erot reply", "OPCODE BYTE...|pass", "queue the exact reply to the next request of OPCODE", Handler::erot},
    {"erot reply clear", "", "drop the queued replies", Handler::erot},
    {"erot count", "OPCODE", "requests of OPCODE since the last state reset", Handler::erot},
    {"erot page", "components|trace|certs N", "entries (bytes for certs) a page", Handler::erot},
    {"erot smc-reset", "[restart|return|now|done]", "what a system reset does to the SMC; \"now\" restarts the SMC; none: the mode", Handler::erot},

    {"gpu N", "", "the GPU's state (as \"gpu N state\")", Handler::gpu},
    {"gpu N state", "", "the GPU's power, boot and host state", Handler::gpu},
    {"gpu N set", "KEY VALUE", "a value the GPU reports or a timing of it", Handler::gpu},
    {"gpu N fault missing", "[0]", "every sideband call fails", Handler::gpu},
    {"gpu N fault silent", "[0]", "every call fails after silent_ms", Handler::gpu},
    {"gpu N fault fail", "CALL [N] [CODE] [@THREAD]", "the next N calls of CALL fail (default for ever, code 5)", Handler::gpu},
    {"gpu N fault hang", "CODE", "get_host_status answers CODE until a recovery", Handler::gpu},
    {"gpu N fault flap", "BITS", "the host bit of the next calls, one per call", Handler::gpu},
    {"gpu N fault delay", "CALL MS", "CALL answers after MS real time", Handler::gpu},
    {"gpu N fault stuck", "KEY", "KEY's value freezes", Handler::gpu},
    {"gpu N fault unstuck", "KEY", "KEY's value moves again", Handler::gpu},
    {"gpu N fault mailbox", "BYTE", "the boot mailbox reads BYTE", Handler::gpu},
    {"gpu N fault bus", "refuse N|noconfirm [0]|lose", "VR bus control requests fail, stay unconfirmed, or the bus is taken back", Handler::gpu},
    {"gpu N fault clear", "", "end the GPU's faults", Handler::gpu},
    {"gpu N pushes", "[clear]", "the values pushed to the GPU", Handler::gpu},
    {"gpu N calls", "[clear]", "the calls made, with counts", Handler::gpu},
    {"gpu N calllog", "[clear]", "the latest calls with their arguments and threads", Handler::gpu},
    {"gpu N calltimes", "CALL", "real times (ns) of CALL's latest calls", Handler::gpu},
    {"gpu N recoveries", "[clear]", "recovery calls and their modes", Handler::gpu},
    {"gpu N errmsg", "CODE TEXT...|none", "the error text of CODE (asked of gpu 0)", Handler::gpu},
    {"gpu N pcie", "bus|device|speed|width|lanes [V|V:N]...", "script the PCIe readings to come", Handler::gpu},
    {"gpu N vrbus", "[strict 0|1|clear]", "who holds the OAM's VR bus, and arbitration violations", Handler::gpu},

    {"jtag missing", "", "opening jtag0 fails with ENOENT", Handler::jtag},
    {"jtag present", "", "jtag0 opens again", Handler::jtag},
    {"jtag state", "", "TAP state, frequency, mode, pulses, bypass bits", Handler::jtag},
    {"jtag log", "", "every controller request since the last clear", Handler::jtag},
    {"jtag clear", "", "forget the log, the pulse count and the TDO queue", Handler::jtag},
    {"jtag idcode", "LOW HIGH", "the chain's 64-bit IDCODE", Handler::jtag},
    {"jtag bypass", "N", "bypass bits of the chain (0..64)", Handler::jtag},
    {"jtag tdo", "HEX...", "queue TDO patterns, one per transfer", Handler::jtag},
    {"jtag tdo clear", "", "drop the queued TDO patterns", Handler::jtag},
    {"jtag fault", "xfer|state|freq-read|freq-zero|mode|clear", "a controller request fails (freq-zero: reads 0 Hz)", Handler::jtag},

    {"mem get", "ADDR LEN", "bytes of the SoC memory file, as hex", Handler::mem},
    {"mem set", "ADDR HEX", "write bytes of the SoC memory file", Handler::mem},

    {"kcs snapshot", "END:T1:T2... codes HEX...", "the POST code snapshot kcs0 serves", Handler::kcs},
    {"kcs raw", "HEX", "the snapshot's first bytes as given, the rest zero", Handler::kcs},
    {"kcs missing", "", "opening kcs0 fails with ENOENT", Handler::kcs},
    {"kcs present", "", "kcs0 opens again", Handler::kcs},

    {"spi state", "", "whether the UBB SPI driver is bound, its MTD index, uses in progress", Handler::spi},
    {"spi counts", "", "binds, unbinds, overlaps, transfers", Handler::spi},
    {"spi overlaps", "", "the overlaps and the last one's cause", Handler::spi},
    {"spi clear", "", "zero the counts", Handler::spi},
    {"spi begin", "", "a programming script starts using the path", Handler::spi},
    {"spi end", "", "the script is done with it", Handler::spi},
    {"spi mtd", "missing|present", "no MTD entry after a bind, or back", Handler::spi},
    {"spi fail-reads", "N", "the next N reads of the MTD node fail with EIO", Handler::spi},
    {"spi load", "NAME FILE", "a flash behind the path holds FILE (the rest erased)", Handler::spi},
    {"spi save", "NAME FILE [LEN]", "write a flash's content to FILE", Handler::spi},
    {"spi erase", "NAME", "erase a flash", Handler::spi},

    {"script plan", "NAME STATUS...", "the exit statuses of a script stand-in's next runs", Handler::script},
    {"script ran", "NAME [ARG...]", "the stand-in reports a run; answers its status", Handler::script},
    {"script runs", "NAME", "the number of runs", Handler::script},
    {"script args", "NAME I", "the arguments of run I", Handler::script},
    {"script clear", "[NAME]", "forget one script's or all plans and runs", Handler::script},

    {"smcflash FLASH load", "FILE", "the SMC flash holds FILE (the rest erased)", Handler::smcflash},
    {"smcflash FLASH save", "FILE", "write the flash's content to FILE", Handler::smcflash},
    {"smcflash FLASH erase", "", "erase the flash", Handler::smcflash},
    {"smcflash FLASH state", "", "MTD index, size, counts of reads, writes, erases, and the fault", Handler::smcflash},
    {"smcflash FLASH clear", "", "zero the counts", Handler::smcflash},
    {"smcflash FLASH fault", "read|write|erase|clear", "that kind of transfer fails with EIO", Handler::smcflash},
    {"smcflash erase", "PATH", "erase /dev/mtd/NAME or /dev/mtdK (the erase tool's stand-in)", Handler::smcflash},

    {"retimer N load", "FILE", "program retimer N with FILE", Handler::retimer},
    {"retimer N erase", "", "retimer N holds no image", Handler::retimer},
    {"retimer N save", "FILE", "write its image to FILE", Handler::retimer},
    {"retimer N state", "", "image size and digest, programs, checks, fault", Handler::retimer},
    {"retimer N fault", "nack|clear", "this retimer alone answers no transfer, or answers again", Handler::retimer},
    {"retimer N clear", "", "zero the counts", Handler::retimer},
    {"retimer N version", "MAJOR MINOR BUILD", "the firmware version its management side reports", Handler::retimer},
    {"retimer N temp", "T", "its temperature, fixed", Handler::retimer},
    {"retimer N temp ramp", "FROM PER_SECOND", "its temperature, moving on the board clock", Handler::retimer},
    {"retimer N maxtemp", "T", "the highest temperature it reports", Handler::retimer},
    {"retimer N linkstate", "V[,V...]", "link state per health check (the last one stays)", Handler::retimer},
    {"retimer N health", "V[,V...]", "link health flag per health check", Handler::retimer},
    {"retimer N rate", "V[,V...]", "link rate per health check", Handler::retimer},
    {"retimer N width", "V[,V...]", "link width per health check", Handler::retimer},
    {"retimer N minfom", "V[,V...]", "minimum FOM per health check", Handler::retimer},
    {"retimer N recoveries", "V[,V...]", "recovery count per health check", Handler::retimer},
    {"retimer N code", "open|init|temp|maxtemp|health|dump CODE [COUNT]", "the next COUNT library calls of that kind return CODE", Handler::retimer},
    {"retimer N dumpblock", "TEXT", "the dump block it serves", Handler::retimer},
    {"retimer N monitor", "", "temperature, checks, dumps, link state, width, rate", Handler::retimer},

    {"faults", "", "the faults and forces in effect, each as the request that set it", Handler::faults},
    {"ping", "", "answers ok", Handler::ping},
};
// clang-format on

// A word of a form that stands for any value.
constexpr bool isPlaceholder(std::string_view word)
{
    // Requires at least one capital, so that an empty word or one made of digits alone, such as
    // "64", stays literal.
    bool letter = false;
    for (char c : word)
    {
        // Plain range checks do not depend on the locale and, unlike isupper(), can be used in a
        // constexpr function.
        if (c >= 'A' && c <= 'Z')
        {
            letter = true;
        }
        else if (!(c >= '0' && c <= '9') && c != '_')
        {
            // One other character settles it: "fail-next" is literal at its first letter, while
            // "BUS" and "N" get through to the end.
            return false;
        }
    }
    return letter;
}

// The number of words of the form when the request starts with them,
// else 0.
inline size_t formMatch(std::string_view words,
                        const std::vector<std::string>& request)
{
    // Serves both as the index of the request word to compare and as the count of words matched so
    // far.
    size_t n = 0;
    // Ends when the form is used up, whatever the request still holds: "reg get 4 0x25 0x03"
    // against "reg get" returns 2 and leaves three words as arguments.
    while (!words.empty())
    {
        // For the last word find() gives npos, and substr(0, npos) then takes all that is left.
        const size_t blank = words.find(' ');
        const std::string_view word = words.substr(0, blank);
        // The size test has to come first, because it keeps request[n] within the vector; it also
        // makes "reg" a mismatch for "reg get". A placeholder still needs a word to stand for.
        // Literals are compared exactly, case included.
        if (n >= request.size() || (!isPlaceholder(word) && request[n] != word))
        {
            // There is no partial score. "line foo" shares one word with "line get", and returning
            // 1 for it would let findForm() accept the row.
            return 0;
        }
        ++n;
        // Without the npos test, blank + 1 would wrap to 0 and the last word would be compared
        // again with the next request word.
        words = blank == std::string_view::npos ? std::string_view{}
                                                : words.substr(blank + 1);
    }
    // "gpu 2 fault clear" against "gpu N fault clear" arrives here with 4: three literals and one
    // placeholder.
    return n;
}

// The form a request takes, or nullptr when it takes none.
inline const RequestForm* findForm(const std::vector<std::string>& request)
{
    // Points into the constant table, so the caller may keep the result and must not free it.
    const RequestForm* best = nullptr;
    // Starting at 0 means that a mismatch, which also scores 0, cannot win; an empty request thus
    // gives nullptr.
    size_t bestWords = 0;
    // The whole table is searched, because a better row may follow a good one: "gpu N" stands
    // before "gpu N state", and stopping at the first hit would hide the longer row.
    for (const RequestForm& form : requestForms)
    {
        const size_t n = formMatch(form.words, request);
        // Strictly greater, so the earlier row stays when two score the same. Row order matters
        // only in such a tie; for rows of different length it has no effect.
        if (n > bestWords)
        {
            best = &form;
            bestWords = n;
        }
    }
    return best;
}

// "words arguments", as help and the documentation write a form.
inline std::string formSynopsis(const RequestForm& form)
{
    // The copy has to be spelled out, since a string_view does not convert to std::string
    // implicitly.
    std::string text(form.words);
    // The blank is added only when something follows it: "ping" stays as it is, while the first
    // table row becomes "reg get BUS ADDR REG".
    if (!form.arguments.empty())
    {
        text += ' ';
        text += form.arguments;
    }
    return text;
}

} // namespace ubbsim
