/* The retimer vendor library's monitoring interface as linkwatchd uses it:
 * connections, device set-up, temperatures, link health, link-state dumps
 * and the library's log call.  This tree's library (libaries_api.so.1) is
 * a stand-in that reaches the simulated board's retimers over
 * /dev/i2c-<bus> (see aries_api.cpp and sim/ubbsim/MODELS.md); on the
 * controller the vendor's library takes its place. */
#ifndef ARIES_API_H
#define ARIES_API_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Result codes: 0 success.  The stand-in gives these for bus failures;
 * a code scripted on the board model for a call comes back as it is. */
#define ARIES_SUCCESS 0
#define ARIES_I2C_OPEN_FAILURE (-2)   /* /dev/i2c-<bus> cannot be opened */
#define ARIES_I2C_SELECT_FAILURE (-3) /* the address cannot be selected */
#define ARIES_I2C_READ_FAILURE (-4)   /* a read transfer failed (NACK) */
#define ARIES_I2C_WRITE_FAILURE (-5)  /* a write transfer failed */
#define ARIES_INVALID_ARGUMENT (-8)   /* a record or handle is missing */
#define ARIES_DUMP_FILE_FAILURE (-12) /* the dump file cannot be written */
#define ARIES_UNEXPECTED_DATA (-255)  /* the device sent too few bytes */

    typedef struct AsteraI2CDriver
    {
        int handle;
        int slaveAddr;
        int pecEnable;
        int i2cFormat;
        bool lockInit;
    } AsteraI2CDriverType;

    typedef struct AriesFWVersion
    {
        uint8_t major;
        uint8_t minor;
        uint16_t build;
    } AriesFWVersionType;

    typedef struct AriesDevice
    {
        AsteraI2CDriverType* i2cDriver;
        bool arpEnable;
        int revNumber; /* filled by ariesInitDevice */
        int i2cBus;
        AriesFWVersionType fwVersion;
        float currentTempC;
        float maxTempC;
        float tempAlertThreshC;
        float tempWarnThreshC;
        uint8_t minLinkFoMAlert;
    } AriesDeviceType;

    typedef struct AriesLinkState
    {
        int state; /* 6: the normal (forwarding) state */
        uint8_t linkOkay;
        int rate;
        int width;
        int linkMinFoM;
        int recoveryCount;
    } AriesLinkStateType;

    typedef struct AriesLink
    {
        AriesDeviceType* device;
        int revNumber;
        int maxWidth;
        int startLane;
        int linkId; /* the retimer index: names the dump files */
        AriesLinkStateType state;
    } AriesLinkType;

    /* Messages of a level below the one set are dropped. */
    void asteraLogSetLevel(int level);
    /* "<level> <file>:<line> <text>" and a line end on standard error. */
    void asteraLogMsg(int level, const char* file, int line, const char* format,
                      ...) __attribute__((format(printf, 4, 5)));

    const char* ariesGetSDKVersion(void);

    /* A handle (>= 0) or a result code. */
    int asteraI2COpenConnection(int bus, int address);
    int asteraI2CCloseConnection(int handle);

    int ariesInitDevice(AriesDeviceType* device, uint8_t address);
    int ariesGetCurrentTemp(AriesDeviceType* device);
    int ariesGetMaxTemp(AriesDeviceType* device);
    int ariesCheckLinkHealth(AriesLinkType* link);
    /* Writes the link's state dump to its own new file under
     * /var/log/retimer-ltssm/ ("retimer<linkId>-<sequence>.log", mode 0600),
     * keeping the newest 16 of each retimer. */
    int ariesLinkDumpDebugInfo(AriesLinkType* link);

#ifdef __cplusplus
}
#endif

#endif
