/* Watches the X display for top-level windows becoming viewable and prints, for each process
 * id (_NET_WM_PID) the first time one of its windows is viewable (it and every ancestor up to
 * the root mapped, so the window manager's frame too):
 *     map PID WINDOW MONOTONIC_NS
 * MONOTONIC_NS is CLOCK_MONOTONIC when the MapNotify arrived, the clock Node's
 * process.hrtime uses, so the driver can compare it with the moment it started the process.
 * Prints "ready" once it listens. Ends when the display closes or its standard input does.
 */
#include <xcb/xcb.h>

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static xcb_connection_t* connection;
static xcb_atom_t pidAtom;
static uint32_t reported[4096];
static int reportedCount;

static uint64_t nowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void watch(xcb_window_t window)
{
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
}

static int isViewable(xcb_window_t window)
{
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), NULL);
    int viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    return viewable;
}

static uint32_t windowPid(xcb_window_t window)
{
    xcb_get_property_reply_t* p = xcb_get_property_reply(connection,
        xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), NULL);
    uint32_t pid = 0;
    if (p && p->format == 32 && xcb_get_property_value_length(p) >= 4)
        memcpy(&pid, xcb_get_property_value(p), 4);
    free(p);
    return pid;
}

static int alreadyReported(uint32_t pid)
{
    for (int i = 0; i < reportedCount; ++i)
        if (reported[i] == pid)
            return 1;
    return 0;
}

/* Looks through `window` and what it holds (a frame holds the client) for a viewable window
 * that names a process not reported yet. */
static void check(xcb_window_t window, uint64_t at, int depth)
{
    uint32_t pid = windowPid(window);
    if (pid && !alreadyReported(pid) && isViewable(window)) {
        if (reportedCount < (int)(sizeof reported / sizeof reported[0]))
            reported[reportedCount++] = pid;
        printf("map %u %u %llu\n", pid, window, (unsigned long long)at);
        fflush(stdout);
    }
    if (depth > 4)
        return;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), NULL);
    if (!tree)
        return;
    xcb_window_t* children = xcb_query_tree_children(tree);
    int count = xcb_query_tree_children_length(tree);
    for (int i = 0; i < count; ++i)
        check(children[i], at, depth + 1);
    free(tree);
}

int main(void)
{
    connection = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(connection)) {
        fprintf(stderr, "mapwatch: cannot open the display\n");
        return 2;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 11, "_NET_WM_PID"), NULL);
    if (!atom)
        return 2;
    pidAtom = atom->atom;
    free(atom);
    watch(screen->root);
    xcb_flush(connection);
    printf("ready\n");
    fflush(stdout);

    struct pollfd fds[2] = { { xcb_get_file_descriptor(connection), POLLIN, 0 }, { 0, POLLIN, 0 } };
    for (;;) {
        xcb_generic_event_t* event;
        while ((event = xcb_poll_for_event(connection))) {
            const uint64_t at = nowNs();
            switch (event->response_type & 0x7f) {
            case XCB_CREATE_NOTIFY:
                watch(((xcb_create_notify_event_t*)event)->window);
                break;
            case XCB_REPARENT_NOTIFY:
                watch(((xcb_reparent_notify_event_t*)event)->parent);
                break;
            case XCB_MAP_NOTIFY: {
                /* Whatever just became mapped may complete the path to the root of a client
                 * window inside it. */
                if (getenv("MAPWATCH_DEBUG"))
                    fprintf(stderr, "MapNotify event=%u window=%u\n", ((xcb_map_notify_event_t*)event)->event, ((xcb_map_notify_event_t*)event)->window);
                check(((xcb_map_notify_event_t*)event)->window, at, 0);
                break;
            }
            default:
                break;
            }
            free(event);
        }
        xcb_flush(connection);
        if (xcb_connection_has_error(connection))
            return 0;
        if (poll(fds, 2, -1) < 0)
            return 1;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buffer[64];
            if (read(0, buffer, sizeof buffer) <= 0)
                return 0;
        }
    }
}
