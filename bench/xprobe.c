/* Watches one top-level X window while a flood runs and prints, on CLOCK_MONOTONIC (the clock
 * of Node's process.hrtime), what a person would see and how quickly its main thread answers:
 *     damage NS X Y W H       the window's pixels changed (the bounding box of the change)
 *     ping SEQ SENT_NS RTT_NS  a probe was answered RTT_NS after it was sent
 *     pending SEQ SENT_NS      a probe still unanswered when the watch ended
 *     key SEQ SENT_NS          a key was pressed and released (KEY_MS, below)
 * Usage: xprobe WINDOW [PROBE_MS [KEY_MS]]   (0 or left out: no probes, no keys)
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
        fprintf(stderr, "usage: xprobe WINDOW [PROBE_MS]\n");
        return 2;
    }
    const xcb_window_t window = (xcb_window_t)strtoul(argv[1], NULL, 0);
    const int probeMs = argc > 2 ? atoi(argv[2]) : 0;
    const int keyMs = argc > 3 ? atoi(argv[3]) : 0;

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
    xcb_flush(c);
    printf("ready\n");
    fflush(stdout);

    uint32_t sent = 0;
    uint32_t firstUnanswered = 0;
    uint64_t nextProbe = nowNs();
    uint32_t keysSent = 0;
    uint64_t nextKey = nextProbe;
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
        xcb_flush(c);
        fflush(stdout);
        if (xcb_connection_has_error(c))
            break;
        int timeout = -1;
        const uint64_t n = nowNs();
        if (probeMs > 0)
            timeout = nextProbe > n ? (int)((nextProbe - n + 999999) / 1000000) : 0;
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
