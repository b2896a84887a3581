/*
 * Works out which Redfish resource a log message is about. The message id picks a row in a table,
 * and the row's rule reads one or both arguments, mostly by looking for known words, and returns a
 * path or an empty text. An empty result, or an id without a row, falls through to a guess from
 * the first argument as a sensor name. The rules test their cases in order and the first match
 * wins, so moving a test can change answers.
 */
#include "origin.hpp"

#include <functional>
#include <initializer_list>
#include <string_view>
#include <unordered_map>

namespace originmap
{

namespace
{

using std::string;
using std::string_view;

const string chassisRoot = "/redfish/v1/Chassis/";

string chassis(string_view component)
{
    return chassisRoot + string(component);
}

bool has(string_view text, string_view part)
{
    return text.find(part) != string_view::npos;
}

bool isOneOf(string_view text, std::initializer_list<string_view> options)
{
    for (const auto option : options)
    {
        if (text == option)
        {
            return true;
        }
    }
    return false;
}

// The index is copied from a fixed place of the argument, wherever the
// tested prefix was found in it.
string indexCopy(string_view arg, string_view component, size_t at)
{
    string origin = chassis(component);
    // An argument too short to have a character there gives the component without an index. Just
    // one character is copied: "OAM_3 VR_STATUS" gives OAM_3.
    if (arg.size() > at)
    {
        origin += arg[at];
    }
    return origin;
}

string oamIndexCopy(string_view arg)
{
    return indexCopy(arg, "OAM_", 4);
}

string retimerIndexCopy(string_view arg)
{
    return indexCopy(arg, "RETIMER_", 8);
}

string oamCopyIfNamed(string_view arg)
{
    return has(arg, "OAM_") ? oamIndexCopy(arg) : "";
}

// A VR_STATUS argument is settled in its own branch and does not reach the tests below, even when
// no component is named in it.
string statusChangedCritical(string_view a)
{
    if (has(a, "VR_STATUS"))
    {
        if (has(a, "OAM_"))
            return oamIndexCopy(a);
        if (has(a, "RETIMER_"))
            return retimerIndexCopy(a);
        if (has(a, "UBB_FPGA"))
            return chassis("UBB_FPGA");
        return "";
    }
    // The exact names stand for the whole board and must be tested before the substring test
    // below. "IBC_STATUS" gives UBB, while "OAM_2 IBC_STATUS" goes on and gives OAM_2; in the
    // other order the bare name would give an empty text.
    if (isOneOf(a, {"IBC_STATUS", "IBC_HSC_STATUS"}))
        return chassis("UBB");
    if (has(a, "IBC_STATUS") || has(a, "HSC_STATUS"))
        return oamCopyIfNamed(a);
    if (has(a, "module power good") || has(a, "eFuse state"))
        return oamCopyIfNamed(a);
    if (isOneOf(a, {"HSC power good", "UBB power good"}))
        return chassis("UBB");
    return "";
}

string sgpioErrors(string_view a)
{
    if (has(a, "SMC FPGA SGPIO"))
        return chassis("SMC_FPGA");
    if (has(a, "UBB FPGA SGPIO"))
        return chassis("UBB_FPGA");
    return "";
}

string thresholdExceeded(string_view a)
{
    return a == "CPER Log count"
               ? "/redfish/v1/Systems/UBB/LogServices/Dump/Entries"
               : "";
}

string selfTestFailed(string_view a)
{
    if (has(a, "secure boot failure"))
    {
        // Tested before the prefixes, so a text that starts with UBB_FPGA but also contains "and
        // OAM_" is put down to OAM_0. The index is not copied in this rule.
        if (has(a, "and OAM_"))
            return chassis("OAM_0");
        if (a.starts_with("UBB_FPGA"))
            return chassis("UBB_FPGA");
        if (a.starts_with("IFWI") || a.starts_with("VR"))
            return chassis("OAM_0");
        if (a.starts_with("Retimer"))
            return chassis("RETIMER_0");
        return "";
    }
    if (has(a, "Fail to access eRoT API"))
        return chassis("EROT");
    if (has(a, "Retry eRoT API"))
        return chassis("UBB");
    if (has(a, "of OAM"))
        return chassis("OAM_0");
    return "";
}

// The firmware component named by a firmware message; never empty.
string componentOrigin(string_view c)
{
    if (c == "SMC")
        return "/redfish/v1/Managers/KRV";
    if (c == "SMC_FPGA")
        return chassis("SMC_FPGA");
    if (c == "UBB_FPGA")
        return chassis("UBB_FPGA");
    if (c == "ERoT")
        return chassis("EROT");
    if (isOneOf(c, {"RM", "IFWI", "VR"}) || c.starts_with("OAM"))
        return chassis("OAM_0");
    if (c.starts_with("Retimer"))
        return chassis("RETIMER_0");
    // Anything unknown, an empty text included, counts as the board, so for messages using this
    // rule the sensor-name fallback is not reached.
    return chassis("UBB");
}

// The bare "HSC power good" is the board's, while "module power good" needs an OAM_ in the text,
// as in the status rule above.
string retryFailed(string_view a)
{
    if (has(a, "module power good"))
        return oamCopyIfNamed(a);
    if (a == "HSC power good")
        return chassis("UBB");
    if (isOneOf(a, {"[Secure-Boot] eRoT API", "[wellnessd] eRoT API"}))
        return chassis("EROT");
    return "";
}

// The bus number of 'I2C bus <n> at ...': the text between "I2C bus " and
// the next blank, empty when either is missing.
string_view i2cBusNumber(string_view a)
{
    constexpr string_view marker = "I2C bus ";
    const auto at = a.find(marker);
    if (at == string_view::npos)
    {
        return {};
    }
    const auto start = at + marker.size();
    const auto end = a.find(' ', start);
    if (end == string_view::npos)
    {
        return {};
    }
    // In "I2C bus 13 at 0x50" the marker is 8 characters long, so start is 8, the next blank is at
    // 10 and the result is "13". It is a view into the argument and must not outlive it.
    return a.substr(start, end - start);
}

string i2cBusOrigin(string_view a)
{
    // The bus numbers do not follow the component indexes (6 is OAM_1, 0 is OAM_7), hence a table.
    // The views point at literals, which last as long as the static map.
    static const std::unordered_map<string_view, string_view> buses{
        {"3", "SMC_FPGA"}, {"2", "OAM_0"}, {"5", "OAM_0"},      {"6", "OAM_1"},
        {"7", "OAM_2"},    {"8", "OAM_3"}, {"9", "OAM_4"},      {"10", "OAM_5"},
        {"11", "OAM_6"},   {"0", "OAM_7"}, {"13", "RETIMER_0"}, {"14", "UBB"},
        {"4", "UBB"},      {"15", "EROT"},
    };
    const auto it = buses.find(i2cBusNumber(a));
    // An unlisted number and a text without a readable one both end here as UBB.
    return chassis(it == buses.end() ? "UBB" : it->second);
}

string busErrors(string_view a)
{
    if (has(a, "SPI bus"))
    {
        // The target is the last word: "SPI bus spi0 flashing IFWI" gives "IFWI" and so OAM_0. A
        // text ending in a blank has an empty last word and gives no origin.
        const auto blank = a.rfind(' ');
        const string_view last =
            blank == string_view::npos ? a : a.substr(blank + 1);
        if (last == "UBB_FPGA")
            return chassis("UBB_FPGA");
        if (last == "IFWI")
            return chassis("OAM_0");
        if (last == "SMC")
            return "/redfish/v1/Managers/SMC";
        return "";
    }
    if (has(a, "I2C bus"))
        return i2cBusOrigin(a);
    return "";
}

using Row = std::function<string(string_view arg1, string_view arg2)>;

// Fits a rule on the first argument to the two-argument form of a row.
Row onArg1(string (*rule)(string_view))
{
    return [rule](string_view a1, string_view) { return rule(a1); };
}

Row fixed(string origin)
{
    // The origin is captured by value because the row outlives this call's parameter.
    return [origin](string_view, string_view) { return origin; };
}

const std::unordered_map<string_view, Row>& messageTable()
{
    // Built on the first call and only read afterwards. Being local, it is built after
    // chassisRoot, which chassis() needs, as long as the first call comes once static
    // initialization is over.
    static const std::unordered_map<string_view, Row> table = [] {
        std::unordered_map<string_view, Row> t;
        const auto add = [&t](std::initializer_list<string_view> ids,
                              const Row& row) {
            for (const auto id : ids)
            {
                // The keys are views, so ids must be literals. emplace keeps the earlier row when
                // an id is listed twice.
                t.emplace(id, row);
            }
        };
        add({"ResourceStatusChangedCriticalOEM"},
            onArg1(statusChangedCritical));
        add({"ResourceErrorsDetectedOEM"}, onArg1(sgpioErrors));
        add({"ResourceWarningThresholdExceeded",
             "ResourceErrorThresholdExceeded"},
            onArg1(thresholdExceeded));
        add({"ResourceSelfTestFailed"}, onArg1(selfTestFailed));
        add({"ResourceNotFound"}, [](string_view a1, string_view a2) {
            return a1 == "GPU" && has(a2, "OAM_") ? chassis("OAM_0") : "";
        });
        add({"VerificationFailed", "AutomaticRecoveryTriggered",
             "RevocationFailedOEM", "FirmwareUpdateFailed",
             "VerificationFailedOEM"},
            onArg1(componentOrigin));
        // For these two ids the component is in the second argument.
        add({"ApplyFailed", "ActivateFailed"},
            [](string_view, string_view a2) { return componentOrigin(a2); });
        add({"ResourceRetryFailOEM"}, onArg1(retryFailed));
        add({"ResourceErrorsDetected"}, onArg1(busErrors));
        add({"ResourceEROTNonFatalErrorsOEM", "ResourceEROTFatalErrorsOEM"},
            fixed(chassis("EROT")));
        add({"TransferFailed", "BundleCheckFailure", "BootFailure",
             "SecureFWUnexpectedRespWarning", "AutoFWCopyFailure",
             "AutomaticRecoveryFailureCritical", "BootwrightUnexpected",
             "LogAlmostFull", "LogFull", "UBBPowerStatusCritical",
             "TaskAborted", "TaskCompletedWarning", "ServiceFailure"},
            fixed(chassis("UBB")));
        add({"OAMPowerStatusCritical", "GPUTriggerCTF"},
            fixed(chassis("OAM_0")));
        add({"ResourcePerfChange"},
            fixed("/redfish/v1/Chassis/OAM_0/PCIeDevices/0"));
        return t;
    }();
    return table;
}

} // namespace

std::string getOriginOfCondition(const std::string& messageId,
                                 const std::string& arg1,
                                 const std::string& arg2)
{
    std::string origin;
    // A bare five-character OAM name overrides the table for any message id, and "OAM_3" gives
    // OAM_0 like the others.
    if (arg1.size() == 5 && arg1.starts_with("OAM_"))
    {
        origin = chassis("OAM_0");
    }
    else
    {
        const auto& table = messageTable();
        const auto row = table.find(messageId);
        if (row != table.end())
        {
            origin = row->second(arg1, arg2);
        }
    }
    // Tried only when the first argument has no blank or hyphen, so it can be a sensor name and
    // not a sentence. An unlisted id with "UBB_TEMP" gives UBB this way; with "UBB TEMP" the
    // origin stays empty.
    if (origin.empty() && arg1.find_first_of(" -") == std::string::npos)
    {
        origin = getSensorOrigin(arg1);
    }
    return origin;
}

std::string getSensorOrigin(const std::string& name)
{
    // Must come before the shorter "UBB" test, which would match the same names.
    if (name.starts_with("UBB_FPGA"))
        return chassis("UBB_FPGA");
    if (name.starts_with("UBB") || name.starts_with("IBC"))
        return chassis("UBB");
    if (name.starts_with("OAM_") || name.starts_with("GPU_"))
        return chassis("OAM_0");
    // The prefix is 8 characters, so at least one more has to follow: "RETIMER_1" gives RETIMER_0
    // and a bare "RETIMER_" gives nothing.
    if (name.starts_with("RETIMER_") && name.size() > 8)
        return chassis("RETIMER_0");
    return "";
}

} // namespace originmap
