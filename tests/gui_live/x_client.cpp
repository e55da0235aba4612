// What the click tests ask of the X server that xdotool cannot do, or cannot
// wait for without polling:
//
//   x_client wait NAME  waits until a top-level window named NAME is mapped
//                       and prints its id
//   x_client close ID   presses the window's close box as a window manager
//                       does: a WM_DELETE_WINDOW client message
//   x_client ping ID    sends the window _NET_WM_PING and waits for its
//                       answer: every event sent to its client before has
//                       then been handled
//   x_client gone ID    waits until the window is unmapped or destroyed
//
// Exits 0 on success, 1 on failure; everything waits on the X connection's
// events, and the test's kill limit bounds a wait that never ends.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

xcb_connection_t* c;
xcb_window_t root;

xcb_atom_t atom(const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
      xcb_intern_atom_reply(c, cookie, nullptr), &std::free);
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string nameOf(xcb_window_t w) {
  auto cookie = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(
      xcb_get_property_reply(c, cookie, nullptr), &std::free);
  if (!r) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

bool mapped(xcb_window_t w) {
  std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> r(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr), &std::free);
  return r && r->map_state == XCB_MAP_STATE_VIEWABLE;
}

void watchRoot() {
  // An answer to a ping comes to the root with StructureNotify.
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
}

int waitFor(const std::string& name) {
  watchRoot();  // before the look at what is there, so that nothing is missed between
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
  if (tree) {
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
      if (mapped(kids[i]) && nameOf(kids[i]) == name) return std::printf("%u\n", kids[i]), 0;
  }
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const bool map = (e->response_type & 0x7f) == XCB_MAP_NOTIFY;
    const xcb_window_t w = map ? reinterpret_cast<xcb_map_notify_event_t*>(e)->window : 0;
    std::free(e);
    if (map && nameOf(w) == name) return std::printf("%u\n", w), 0;
  }
  return 1;
}

void sendMessage(xcb_window_t to, xcb_window_t window, uint32_t mask, xcb_atom_t type,
                 const uint32_t (&data)[3]) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = window;
  m.type = type;
  m.data.data32[0] = data[0];
  m.data.data32[1] = data[1];
  m.data.data32[2] = data[2];
  xcb_send_event(c, 0, to, mask, reinterpret_cast<const char*>(&m));
  xcb_flush(c);
}

int closeBox(xcb_window_t w) {
  sendMessage(w, w, XCB_EVENT_MASK_NO_EVENT, atom("WM_PROTOCOLS"),
              {atom("WM_DELETE_WINDOW"), XCB_CURRENT_TIME, 0});
  // Made sure to have reached the server before the program ends.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return 0;
}

int ping(xcb_window_t w) {
  const xcb_atom_t protocols = atom("WM_PROTOCOLS"), pingAtom = atom("_NET_WM_PING");
  watchRoot();
  const uint32_t stamp = 0x7a5c;
  sendMessage(w, w, XCB_EVENT_MASK_NO_EVENT, protocols, {pingAtom, stamp, w});
  // The answer is the same message, sent on to the root window.
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    bool answer = false;
    if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      answer = m->type == protocols && m->data.data32[0] == pingAtom && m->data.data32[1] == stamp &&
               m->data.data32[2] == w;
    }
    std::free(e);
    if (answer) return 0;
  }
  return 1;
}

// Waits until the window is unmapped or gone: its program has handled what
// took it away.
int waitGone(xcb_window_t w) {
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  if (!mapped(w)) return 0;  // before the watch took hold
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const uint8_t type = e->response_type & 0x7f;
    std::free(e);
    // An error: the window is gone already.
    if (type == 0 || type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY) return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return std::fputs("usage: x_client wait NAME | close ID | ping ID | gone ID\n", stderr), 1;
  int screen = 0;
  c = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(c)) return std::fputs("x_client: no X server\n", stderr), 1;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  root = it.data->root;
  const std::string what = argv[1];
  int status = 1;
  if (what == "wait") status = waitFor(argv[2]);
  if (what == "close") status = closeBox(static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0)));
  if (what == "ping") status = ping(static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0)));
  if (what == "gone") status = waitGone(static_cast<xcb_window_t>(std::strtoul(argv[2], nullptr, 0)));
  std::fflush(stdout);
  xcb_disconnect(c);
  return status;
}
