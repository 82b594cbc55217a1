/* A small "game" that reads its controllers once through the console SDK's PADRead and reports
 * each port's record as it sees it (big-endian fields through its own structure) through
 * OSReport. The SDK functions are its own stubs (an SDK unit in the splits), so the module routes
 * them to the host replacements. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef signed char s8;

typedef struct {
    u16 button;
    s8 stickX;
    s8 stickY;
    s8 substickX;
    s8 substickY;
    u8 triggerL;
    u8 triggerR;
    u8 analogA;
    u8 analogB;
    s8 err;
    u8 spare; /* never written by PADRead */
} PADStatus;

#include "game_start.h"

SDK void OSInit(void) { sdkSink = 1; }
SDK void OSReport(const char* text) { sdkSink = text[0]; }
SDK int PADInit(void) { return sdkSink; }
SDK u32 PADRead(PADStatus* status) { return (u32)sdkSink; }

PADStatus pads[4] __attribute__((aligned(32)));
static char line[160];

static char* hex(char* p, u32 value, int digits) {
    int i;
    for (i = digits - 1; i >= 0; i--) *p++ = "0123456789ABCDEF"[(value >> (4 * i)) & 15];
    return p;
}

static char* text(char* p, const char* s) {
    while (*s) *p++ = *s++;
    return p;
}

/* "game: port N buttons XXXX stick XX XX C XX XX L XX R XX err XX spare XX" */
static void reportPort(int port) {
    const PADStatus* s = &pads[port];
    char* p = text(line, "game: port ");
    *p++ = (char)('1' + port);
    p = hex(text(p, " buttons "), s->button, 4);
    p = hex(text(p, " stick "), (u8)s->stickX, 2);
    p = hex(text(p, " "), (u8)s->stickY, 2);
    p = hex(text(p, " C "), (u8)s->substickX, 2);
    p = hex(text(p, " "), (u8)s->substickY, 2);
    p = hex(text(p, " L "), s->triggerL, 2);
    p = hex(text(p, " R "), s->triggerR, 2);
    p = hex(text(p, " err "), (u8)s->err, 2);
    p = hex(text(p, " spare "), s->spare, 2);
    *p++ = '\n';
    *p = 0;
    OSReport(line);
}

int main(void) {
    int port;
    u32 mask;
    OSInit();
    PADInit();
    for (port = 0; port < 4; port++) pads[port].spare = 0xAB;
    mask = PADRead(pads);
    {
        char* p = hex(text(line, "game: mask "), mask, 8);
        *p++ = '\n';
        *p = 0;
        OSReport(line);
    }
    for (port = 0; port < 4; port++) reportPort(port);
    return 7;
}
