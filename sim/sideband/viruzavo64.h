/* Sideband management library of the accelerator modules (OAMs), as the
 * firmware calls it.  Every call blocks, takes the OAM index (0-7) first and
 * returns 0 on success or a non-zero error code; out-values are valid only
 * after 0.  Calls may come from several threads at once, for the same or
 * for different OAMs.
 *
 * This is the simulated board's build: each call is one request to ubbsim
 * over /run/ubbsim/sideband.sock (see wire.hpp).  On the controller the
 * platform's library of the same name takes its place. */
#ifndef VIRUZAVO64_H
#define VIRUZAVO64_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes of this build (the platform's library has its own). */
#define VIRUZAVO64_ERR_TRANSPORT 1  /* no answer from the board */
#define VIRUZAVO64_ERR_ABSENT 2     /* no such OAM or it does not answer */
#define VIRUZAVO64_ERR_NOT_READY 3  /* the OAM is not powered or booted */
#define VIRUZAVO64_ERR_ARGUMENT 4   /* a bad argument */
#define VIRUZAVO64_ERR_HOST_STATUS 2308

/* One reading pushed to an OAM: 4 bytes, value little-endian. */
typedef struct __attribute__((packed))
{
    uint8_t kind;
    uint8_t item;
    uint16_t value;
} SystemSensorRecord;

/* Selects one sideband statistic: id 1-8, reserved 0. */
typedef struct
{
    uint16_t id;
    uint16_t reserved;
} StatisticsRequest;

/* Data fabric P-state clocks in one 32-bit word: bits 0-15 memory clock,
 * bits 16-27 fabric clock, bit 28 UCLK at half the memory clock. */
typedef struct
{
    uint32_t word;
} DfPstateFrequency;

/* Selects a bandwidth counter: bwType 1 aggregate, 2 read, 4 write. */
typedef struct
{
    uint32_t bwType;
    uint8_t linkId;
} BandwidthSelector;

/* Temperatures, power and recovery. */
int dravik_get_cputemp(uint8_t oam, float* temperature);
int get_die_hotspot_info(uint8_t oam, uint8_t* location, uint16_t* temperature);
int read_dravik_max_hbm_temp(uint8_t oam, float* temperature);
int get_mem_hotspot_info(uint8_t oam, uint8_t* location, uint16_t* temperature);
int get_slow_down_temp(uint8_t oam, uint8_t kind, uint16_t* temperature);
int get_energy_accum_with_timestamp(uint8_t oam, uint64_t* energy,
                                    uint64_t* timestampNs);
int vorel_recover_dev(uint8_t oam, uint8_t mode);

/* Inband pushes, boot mailbox, VR bus control, statistics. */
int push_system_sensor_data(uint8_t oam, SystemSensorRecord record);
int read_quolt_kr0_msg(uint8_t oam, uint8_t* message /* 8 bytes */);
int request_i2c_bus_ctrl(uint8_t oam);
int get_i2c_bus_ctrl_status(uint8_t oam, uint8_t* status);
int release_i2c_bus_ctrl(uint8_t oam);
int get_statistics(uint8_t oam, StatisticsRequest request, uint32_t* value);
int clear_statistics(uint8_t oam);

/* Metrics and host status. */
int get_max_board_power(uint8_t oam, uint16_t* value);
int get_selected_card_power(uint8_t oam, uint16_t* value);
int get_bad_mem_pages_retired(uint8_t oam, uint16_t* value);
int get_max_mem_bw_util(uint8_t oam, uint16_t* maxBandwidth,
                        uint16_t* utilisation);
int get_mclk_fclk_pstates(uint8_t oam, uint8_t pstate, uint16_t* memoryClock,
                          uint16_t* fabricClock);
int get_max_min_gfx_freq(uint8_t oam, uint16_t* maximum, uint16_t* minimum);
int get_clk_freq_limits(uint8_t oam, uint8_t selector, uint16_t* maximum,
                        uint16_t* minimum);
int read_max_tdp(uint8_t oam, uint32_t* value);
int read_tdp(uint8_t oam, uint32_t* value);
int read_current_dfpstate_frequency(uint8_t oam, DfPstateFrequency* record);
int read_current_brisel_bandwidth(uint8_t oam, BandwidthSelector selector,
                                  uint32_t* value);
int read_current_io_bandwidth(uint8_t oam, BandwidthSelector selector,
                              uint32_t* value);
int get_brisel_pstates(uint8_t oam, uint8_t pstate, uint16_t* speed,
                       uint8_t* widthCode);
int get_hbm_dev_info(uint8_t oam, uint8_t* manufacturer, uint8_t* partNumber,
                     uint16_t* capacity);
int get_pciestats(uint8_t oam, uint8_t counter, uint32_t* value);
int get_pci_dev_identification(uint8_t oam, uint16_t* vendorId,
                               uint16_t* deviceId);
/* The OAM UUID text in a 64-byte buffer: NUL-terminated when shorter. */
int get_oam_uuid(uint8_t oam, char* text /* 64 bytes */);
int get_psn(uint8_t oam, uint8_t index, uint64_t* value);
int get_jev_idle_residency(uint8_t oam, uint32_t* value);
int get_pci_device_info(uint8_t oam, uint8_t index, uint32_t* value);
int get_alarms(uint8_t oam, uint8_t kind, uint32_t* value);
int get_host_status(uint8_t oam, uint8_t* status);

/* Power limits.  The board power limit is what get_selected_card_power
 * reads back; node power management (NPM) is served by OAM 0 only. */
int set_board_power_limit(uint8_t oam, uint32_t watts);
int get_npm_status(uint8_t oam, uint32_t* status);
int set_npm_status(uint8_t oam, uint8_t on);
int get_node_power_limit(uint8_t oam, uint32_t* watts);
int set_node_power_limit(uint8_t oam, uint16_t watts);

/* The text of an error code, or NULL when there is none.  The text stays
 * valid until the calling thread's next call of this function. */
const char* trelm_get_err_msg(int code);

#ifdef __cplusplus
}
#endif

#endif
