/* Watches one top-level X window while a flood runs and prints, on CLOCK_MONOTONIC (the clock
 * of Node's process.hrtime), what a person would see and how quickly its main thread answers:
 *     damage NS X Y W H       the window's pixels changed (the bounding box of the change)
 *     ping SEQ SENT_NS RTT_NS  a probe was answered RTT_NS after it was sent
 *     pending SEQ SENT_NS      a probe still unanswered when the watch ended
 *     key SEQ SENT_NS          a key was pressed and released (KEY_MS, below)
 *     pixels NS X Y W H       the window's pixels read back at NS differ from the last read
 *                             (READ_MS, below; the bounding box of the pixels that changed)
 * Usage: xprobe WINDOW [PROBE_MS [KEY_MS [READ_MS]]]   (0 or left out: no probes, no keys, no
 * read-back)
 *
 * Damage is the X server's own record of drawing into the window (a toolkit's put-image of its
 * back buffer included), so the last damage after the last byte written is the moment the last
 * text reached the screen.
 *
 * The probe is an Expose event for the window's top-left pixel, sent every PROBE_MS: the
 * program's event loop (Qt's main thread) takes it and puts that pixel from its back buffer
 * again, which the X server reports as damage of exactly that pixel. The time from the send to
 * that damage is how late the main thread is at that moment, seen from outside the program and
 * without changing it. (A _NET_WM_PING would read the same, but its answer goes to the root
 * window with SubstructureRedirect, which the server hands to the window manager alone.)
 * A toolkit may answer several Exposes with one put: each probe sent before a pixel's damage
 * counts as answered by it. The pixel's damage is left out of the "damage" lines.
 *
 * With KEY_MS, the window is given the keyboard focus and every KEY_MS a key is pressed and
 * released through XTEST, Home and End in turn: input as a person's keyboard gives it, through
 * the X server's focus to the program, so that whatever that key changes on screen (the caret
 * of a text field moving to either end) is its answer, seen in the "damage" lines.
 * With READ_MS, the window's pixels are read back (GetImage) at most every READ_MS, wherever
 * damage was reported since the last read, and compared with a copy of the window kept here:
 * a "pixels" line says what a person would see change, at the moment of the read. Damage alone
 * also reports puts of pixels that were already there (a frame drawn again the same); the
 * read-back is what says the view stopped changing. NB: the read takes the X server's time and
 * this loop's, so probes answered meanwhile are seen up to one read late.
 * Prints "ready" once set up; ends when its standard input closes.
 */
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_PROBES 262144

static uint64_t nowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static uint64_t sentAt[MAX_PROBES];

/* The window's pixels as last read back (32 bits a pixel, rows of `shadowW`). */
static uint32_t* shadow;
static int shadowW, shadowH;

static int readGeometry(xcb_connection_t* c, xcb_window_t window)
{
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), NULL);
    if (!g)
        return 0;
    if (g->width != shadowW || g->height != shadowH || !shadow) {
        free(shadow);
        shadowW = g->width;
        shadowH = g->height;
        shadow = calloc((size_t)shadowW * (size_t)shadowH, sizeof *shadow);
    }
    free(g);
    return shadow != NULL;
}

/* Reads the rectangle back and compares it with the copy: returns 1 and the bounding box of
 * the pixels that changed (the copy updated), 0 when none did, -1 when it could not be read. */
static int readBack(xcb_connection_t* c, xcb_window_t window, int x0, int y0, int x1, int y1, int box[4])
{
    if (x0 < 0)
        x0 = 0;
    if (y0 < 0)
        y0 = 0;
    if (x1 > shadowW)
        x1 = shadowW;
    if (y1 > shadowH)
        y1 = shadowH;
    if (x1 <= x0 || y1 <= y0)
        return 0;
    const int w = x1 - x0, h = y1 - y0;
    xcb_get_image_reply_t* image = xcb_get_image_reply(c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, (int16_t)x0, (int16_t)y0, (uint16_t)w, (uint16_t)h, ~0u), NULL);
    if (!image)
        return -1;
    const int length = xcb_get_image_data_length(image);
    const uint8_t* data = xcb_get_image_data(image);
    const int stride = length / h;
    if (stride < w * 4) { /* not 32 bits a pixel: compare nothing rather than guess */
        free(image);
        return -1;
    }
    int changed = 0;
    for (int row = 0; row < h; ++row) {
        const uint32_t* in = (const uint32_t*)(data + (size_t)row * (size_t)stride);
        uint32_t* kept = shadow + (size_t)(y0 + row) * (size_t)shadowW + x0;
        if (memcmp(in, kept, (size_t)w * 4) == 0)
            continue;
        int first = 0, last = w - 1;
        while (in[first] == kept[first])
            ++first;
        while (in[last] == kept[last])
            --last;
        if (!changed) {
            box[0] = x0 + first, box[1] = y0 + row, box[2] = x0 + last + 1, box[3] = y0 + row + 1;
            changed = 1;
        } else {
            if (x0 + first < box[0])
                box[0] = x0 + first;
            if (x0 + last + 1 > box[2])
                box[2] = x0 + last + 1;
            box[3] = y0 + row + 1;
        }
        memcpy(kept, in, (size_t)w * 4);
    }
    free(image);
    return changed;
}

/* The keycode that gives `keysym` (in any column of the map), or 0. */
static xcb_keycode_t keycodeOf(xcb_connection_t* c, uint32_t keysym)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(c,
        xcb_get_keyboard_mapping(c, setup->min_keycode, (uint8_t)count), NULL);
    if (!map)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t found = 0;
    for (int i = 0; i < count * map->keysyms_per_keycode && !found; ++i)
        if (syms[i] == keysym)
            found = (xcb_keycode_t)(setup->min_keycode + i / map->keysyms_per_keycode);
    free(map);
    return found;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: xprobe WINDOW [PROBE_MS [KEY_MS [READ_MS]]]\n");
        return 2;
    }
    const xcb_window_t window = (xcb_window_t)strtoul(argv[1], NULL, 0);
    const int probeMs = argc > 2 ? atoi(argv[2]) : 0;
    const int keyMs = argc > 3 ? atoi(argv[3]) : 0;
    const int readMs = argc > 4 ? atoi(argv[4]) : 0;

    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "xprobe: cannot open the display\n");
        return 2;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present) {
        fprintf(stderr, "xprobe: the X server has no DAMAGE extension\n");
        return 2;
    }
    free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), NULL));
    const uint8_t damageEvent = ext->first_event + XCB_DAMAGE_NOTIFY;

    xcb_damage_damage_t damage = xcb_generate_id(c);
    /* Every rectangle drawn, so that a caret's blink or the probe's pixel elsewhere is told
     * apart from the view. */
    xcb_damage_create(c, damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    xcb_keycode_t keys[2] = { 0, 0 };
    if (keyMs > 0) {
        const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
        keys[0] = keycodeOf(c, 0xff50); /* Home */
        keys[1] = keycodeOf(c, 0xff57); /* End */
        if (!xtest || !xtest->present || !keys[0] || !keys[1]) {
            fprintf(stderr, "xprobe: no XTEST extension, or no Home and End keys in the map\n");
            return 2;
        }
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }
    int pending = 0, px0 = 0, py0 = 0, px1 = 0, py1 = 0;
    if (readMs > 0) {
        int box[4];
        if (!readGeometry(c, window) || readBack(c, window, 0, 0, shadowW, shadowH, box) < 0) {
            fprintf(stderr, "xprobe: cannot read the window's pixels back\n");
            return 2;
        }
    }
    xcb_flush(c);
    printf("ready\n");
    fflush(stdout);

    uint32_t sent = 0;
    uint32_t firstUnanswered = 0;
    uint64_t nextProbe = nowNs();
    uint32_t keysSent = 0;
    uint64_t nextKey = nextProbe;
    uint64_t nextRead = nextProbe;
    struct pollfd fds[2] = { { xcb_get_file_descriptor(c), POLLIN, 0 }, { 0, POLLIN, 0 } };
    for (;;) {
        xcb_generic_event_t* event;
        while ((event = xcb_poll_for_event(c))) {
            const uint64_t at = nowNs();
            if ((event->response_type & 0x7f) == damageEvent) {
                xcb_damage_notify_event_t* d = (xcb_damage_notify_event_t*)event;
                if (probeMs > 0 && d->area.x == 0 && d->area.y == 0 && d->area.width == 1 && d->area.height == 1) {
                    for (; firstUnanswered < sent; ++firstUnanswered)
                        printf("ping %u %llu %llu\n", firstUnanswered, (unsigned long long)sentAt[firstUnanswered],
                            (unsigned long long)(at - sentAt[firstUnanswered]));
                } else {
                    printf("damage %llu %d %d %u %u\n", (unsigned long long)at, d->area.x, d->area.y, d->area.width, d->area.height);
                    if (readMs > 0) {
                        const int x0 = d->area.x, y0 = d->area.y, x1 = x0 + d->area.width, y1 = y0 + d->area.height;
                        if (!pending)
                            px0 = x0, py0 = y0, px1 = x1, py1 = y1, pending = 1;
                        px0 = x0 < px0 ? x0 : px0;
                        py0 = y0 < py0 ? y0 : py0;
                        px1 = x1 > px1 ? x1 : px1;
                        py1 = y1 > py1 ? y1 : py1;
                    }
                }
            }
            free(event);
        }
        const uint64_t t = nowNs();
        if (probeMs > 0 && t >= nextProbe && sent < MAX_PROBES) {
            xcb_expose_event_t e;
            memset(&e, 0, sizeof e);
            e.response_type = XCB_EXPOSE;
            e.window = window;
            e.width = 1;
            e.height = 1;
            sentAt[sent++] = t;
            xcb_send_event(c, 0, window, XCB_EVENT_MASK_EXPOSURE, (const char*)&e);
            nextProbe += (uint64_t)probeMs * 1000000u;
            if (nextProbe < t)
                nextProbe = t + (uint64_t)probeMs * 1000000u;
        }
        if (keyMs > 0 && t >= nextKey) {
            const xcb_keycode_t key = keys[keysSent & 1];
            const uint64_t at = nowNs();
            xcb_test_fake_input(c, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            xcb_test_fake_input(c, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
            printf("key %u %llu\n", keysSent++, (unsigned long long)at);
            nextKey += (uint64_t)keyMs * 1000000u;
            if (nextKey < t)
                nextKey = t + (uint64_t)keyMs * 1000000u;
        }
        if (readMs > 0 && pending && t >= nextRead) {
            int box[4];
            const uint64_t at = nowNs();
            int changed = readBack(c, window, px0, py0, px1, py1, box);
            if (changed < 0 && readGeometry(c, window)) /* resized: read it all again */
                changed = readBack(c, window, 0, 0, shadowW, shadowH, box);
            if (changed > 0)
                printf("pixels %llu %d %d %d %d\n", (unsigned long long)at, box[0], box[1], box[2] - box[0], box[3] - box[1]);
            pending = 0;
            nextRead += (uint64_t)readMs * 1000000u;
            if (nextRead < t)
                nextRead = t + (uint64_t)readMs * 1000000u;
        }
        xcb_flush(c);
        fflush(stdout);
        if (xcb_connection_has_error(c))
            break;
        int timeout = -1;
        const uint64_t n = nowNs();
        if (probeMs > 0)
            timeout = nextProbe > n ? (int)((nextProbe - n + 999999) / 1000000) : 0;
        if (readMs > 0 && pending) {
            const int untilRead = nextRead > n ? (int)((nextRead - n + 999999) / 1000000) : 0;
            if (timeout < 0 || untilRead < timeout)
                timeout = untilRead;
        }
        if (keyMs > 0) {
            const int untilKey = nextKey > n ? (int)((nextKey - n + 999999) / 1000000) : 0;
            if (timeout < 0 || untilKey < timeout)
                timeout = untilKey;
        }
        if (poll(fds, 2, timeout) < 0)
            return 1;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[64];
            if (read(0, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    for (uint32_t i = firstUnanswered; i < sent; ++i)
        printf("pending %u %llu\n", i, (unsigned long long)sentAt[i]);
    fflush(stdout);
    return 0;
}
