/*
 * Judges from an OAM's thermal SKU, its slot number and the board's airflow direction whether the
 * module is misplaced; an unknown SKU or direction is logged where it matters and counts as not
 * misplaced.
 */
#include "identify-OAM-service.hpp"

#include "console_log.hpp"

namespace wellnessd
{

namespace
{

bool knownDirection(const std::string& direction)
{
    return direction == "FrontToBack" || direction == "BackToFront";
}

void logUnexpectedDirection(const std::string& direction)
{
    WELLNESS_LOG(3) << "*** OAMIsRelocate() received an unexpected UBB "
                       "Thermal Direction "
                    << direction << " ***";
}

} // namespace

bool OAMIsRelocate(const std::string& thermalSku, unsigned oam,
                   const std::string& thermalDirection)
{
    // The two slot sets split 0 to 7 between them: an NT module in slot 3 is misplaced under
    // FrontToBack but not under BackToFront.
    if (thermalSku == "NT" || thermalSku == "DLC-NT")
    {
        // The slots whose airflow these modules cannot take.
        if (thermalDirection == "FrontToBack")
        {
            return oam == 0 || oam == 3 || oam == 4 || oam == 7;
        }
        if (thermalDirection == "BackToFront")
        {
            return oam == 1 || oam == 2 || oam == 5 || oam == 6;
        }
        logUnexpectedDirection(thermalDirection);
        return false;
    }
    // These SKUs suit either direction, so it is not checked.
    if (thermalSku == "XT" || thermalSku == "DLC" || thermalSku == "DLC-XT")
    {
        return false;
    }
    WELLNESS_LOG(3) << "*** OAMIsRelocate() received an unexpected OAM "
                       "thermal model/sku"
                    << thermalSku << " ***";
    if (!knownDirection(thermalDirection))
    {
        logUnexpectedDirection(thermalDirection);
    }
    return false;
}

} // namespace wellnessd
