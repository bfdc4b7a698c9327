/*
 * Puts an icon with a two-entry menu on the session bus and routes its clicks to the stored
 * TrayHandlers. Tray::create exports the item and the menu, requests a bus name and watches for
 * the tray host. Each time the host appears the icon is registered with it; the reply sets
 * hosted_, and the host's departure clears it. These replies come through the GLib main loop, so
 * hosted_ is still false when create returns. The callbacks get the Tray as a raw pointer, so it
 * must stay at its address while they are connected.
 */
#include "tray.h"

#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "icons.h"

namespace velk::shell {

namespace {

// GDBus checks incoming calls and property reads against this description, so a name or type
// changed here must be changed in get_property or call_method too.
constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The icon as StatusNotifierItem wants it: ARGB32 in network byte order.
GVariant* icon_pixmaps() {
  const auto& rgba = tray_icon_rgba();
  GVariantBuilder bytes;
  g_variant_builder_init(&bytes, G_VARIANT_TYPE("ay"));
  // Alpha moves to the front of each pixel: RGBA bytes 10 20 30 ff leave as ff 10 20 30. The
  // length must be a multiple of four.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    g_variant_builder_add(&bytes, "y", rgba[i + 3]);
    g_variant_builder_add(&bytes, "y", rgba[i]);
    g_variant_builder_add(&bytes, "y", rgba[i + 1]);
    g_variant_builder_add(&bytes, "y", rgba[i + 2]);
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // `@ay` takes the finished byte array as it is. The list holds a single image, so a host that
  // wants another size has to scale it.
  g_variant_builder_add(&list, "(ii@ay)", kTrayIconSize, kTrayIconSize, g_variant_builder_end(&bytes));
  return g_variant_builder_end(&list);
}

// Each property in kItemXml has its branch here, and a new one needs both. The values are built
// anew for each read, and GDBus takes them over.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer) {
  const std::string p = name;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(kTrayId);
  if (p == "Title") return g_variant_new_string("Velk");
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  // With no icon name to look up, the host is left with the pixels of IconPixmap.
  if (p == "IconName") return g_variant_new_string("");
  if (p == "IconPixmap") return icon_pixmaps();
  if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", icon_pixmaps(), "Velk", "");
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click is ours, not the menu's
  if (p == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  return nullptr;
}

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  // Activate is the host's report of a primary click; the secondary button
  // and the scroll wheel change nothing.
  if (g_strcmp0(method, "Activate") == 0 && tray->handlers().on_left_click) tray->handlers().on_left_click();
  // Methods that do nothing get the empty reply too; without one the caller would wait until its
  // call timed out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Reads back the id that menu_item put on the entry, so a click on "Show Velk" arrives as
// on_menu("show").
void menu_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velk-id"));
  if (id != nullptr && tray->handlers().on_menu) tray->handlers().on_menu(id);
}

DbusmenuMenuitem* menu_item(const char* id, const char* label, Tray* tray) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
  // Stored as a bare pointer, neither copied nor freed, so the id must outlive the item; create
  // passes string literals. The caller of menu_item owns the returned reference.
  g_object_set_data(G_OBJECT(item), "velk-id", const_cast<char*>(id));
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(menu_item_activated), tray);
  return item;
}

}  // namespace

// Also runs when a tray host restarts, which gives the new one our icon. hosted_ waits for the
// reply, as the host may refuse.
void Tray::on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar*, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  g_dbus_connection_call(bus, name, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "RegisterStatusNotifierItem", g_variant_new("(s)", tray->bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, tray);
}

void Tray::on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  static_cast<Tray*>(data)->hosted_ = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    std::fprintf(stderr, "[shell] the tray host refused our icon: %s\n", error->message);
    g_error_free(error);
  }
}

// From here on a close request ends the program instead of hiding the window, until a host accepts
// the icon again.
void Tray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Tray*>(data)->hosted_ = false;
}

Result<void, std::string> Tray::create(TrayHandlers handlers) {
  // Stored before anything is exported, since call_method and menu_item_activated fetch the
  // handlers from the tray.
  handlers_ = std::move(handlers);
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    std::string text = fmt::format("tray: session bus: {}", error->message);
    g_error_free(error);
    return err(text);
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node == nullptr) {
    std::string text = fmt::format("tray: {}", error->message);
    g_error_free(error);
    return err(text);
  }
  // The empty third slot is the property setter: everything in kItemXml is read-only.
  static const GDBusInterfaceVTable vtable = {call_method, get_property, nullptr, {}};
  const guint registration = g_dbus_connection_register_object(bus_, kTrayItemPath, node->interfaces[0], &vtable,
                                                               this, nullptr, &error);
  // The registration holds its own reference to the interface, so the parsed description can go on
  // both paths.
  g_dbus_node_info_unref(node);
  if (registration == 0) {
    std::string text = fmt::format("tray: {}", error->message);
    g_error_free(error);
    return err(text);
  }

  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  DbusmenuMenuitem* show = menu_item("show", "Show Velk", this);
  DbusmenuMenuitem* quit = menu_item("quit", "Quit Velk", this);
  dbusmenu_menuitem_child_append(root, show);
  dbusmenu_menuitem_child_append(root, quit);
  // The root now holds its own references to the entries, so ours are dropped; the server does the
  // same for the root below.
  g_object_unref(show);
  g_object_unref(quit);
  menu_ = dbusmenu_server_new(kTrayMenuPath);
  dbusmenu_server_set_root(menu_, root);
  g_object_unref(root);

  // The process id keeps the names of two running programs apart: process 4321 asks for
  // org.kde.StatusNotifierItem-4321-1. It must be set before the watch starts, because
  // on_watcher_appeared sends it to the host.
  bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                               nullptr);
  g_bus_watch_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 on_watcher_appeared, on_watcher_vanished, this, nullptr);
  // Success means that the item is exported, not that a host shows it; hosted() tells that later.
  return {};
}

}  // namespace velk::shell
