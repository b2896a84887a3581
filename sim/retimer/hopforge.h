/* The retimer image library's interface as bootwright uses it: whether a
 * retimer holds the image of a file.  This tree's library is a stand-in
 * that asks the simulated board over I2C (see hopforge.cpp). */
#ifndef HOPFORGE_H
#define HOPFORGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results of EnsureRetimerDevImage. */
#define HOPFORGE_IMAGE_MATCHES 0
#define HOPFORGE_IMAGE_DIFFERS 1
#define HOPFORGE_BAD_SWITCH_VALUE (-1) /* not exactly one bit of 0..7 */
#define HOPFORGE_BAD_IMAGE_FILE (-2)   /* unreadable or empty */
#define HOPFORGE_DEVICE_ERROR (-3)     /* the switch or retimer failed */

/* switchValue selects one retimer on the retimer switch (one bit per
 * retimer); 0 when that retimer holds the image imagePath contains. */
int EnsureRetimerDevImage(int switchValue, const char* imagePath);

#ifdef __cplusplus
}
#endif

#endif
