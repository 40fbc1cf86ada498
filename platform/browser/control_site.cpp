/*
 * Keeps the process-wide current control-container manager, falling back to a built-in default
 * whenever none is installed, and gives plain control sites that expose only IUnknown.
 */
#include "platform/browser/control_site.h"

namespace browser {
namespace {
OccManager g_default_manager;
OccManager* g_current = &g_default_manager;
}  // namespace

com::HRESULT ControlSite::QueryInterface(const com::IID& iid, void** object) {
  if (object == nullptr) return com::E_POINTER;
  *object = nullptr;
  if (iid == com::IID_IUnknown) {
    *object = static_cast<com::IUnknown*>(this);
    AddRef();
    return com::S_OK;
  }
  return com::E_NOINTERFACE;
}

std::unique_ptr<ControlSite> OccManager::CreateSite(ui::WindowId container) {
  return std::make_unique<ControlSite>(container);
}

// A null manager restores the default, so CurrentOccManager never returns null.
void EnableControlContainer(OccManager* manager) { g_current = manager ? manager : &g_default_manager; }

OccManager* CurrentOccManager() { return g_current; }

}  // namespace browser
