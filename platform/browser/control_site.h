// Control sites and the control-container manager.
//
// Each browser control, when it is created, asks the manager that is current
// at that moment for its site, and keeps that site for its whole life. The
// default manager gives plain sites (ControlSite), which answer only
// IID_IUnknown; a host that wants to customise the browser installs its own
// manager whose sites answer the doc-host interfaces (doc_host.h).
//
// Ownership: the control owns its site; whoever installs a manager owns the
// manager and must make another current before deleting it.
// Thread: UI thread.
#pragma once

#include <memory>

#include "platform/com/dispatch.h"
#include "platform/ui/messages.h"

namespace browser {

class ControlSite : public com::IUnknown {
 public:
  explicit ControlSite(ui::WindowId container) : container_(container) {}
  ~ControlSite() override = default;

  // IID_IUnknown: this site; anything else: E_NOINTERFACE.
  com::HRESULT QueryInterface(const com::IID& iid, void** object) override;
  // The external reference count; the control, not the count, owns the site.
  com::ULONG AddRef() override { return ++refs_; }
  com::ULONG Release() override { return --refs_; }

  // The window that contains the control.
  ui::WindowId Container() const { return container_; }

 private:
  ui::WindowId container_;
  com::ULONG refs_ = 0;
};

class OccManager {
 public:
  virtual ~OccManager() = default;
  virtual std::unique_ptr<ControlSite> CreateSite(ui::WindowId container);
};

// Makes manager current for controls created from now on; nullptr makes the
// default manager current again.
void EnableControlContainer(OccManager* manager = nullptr);
OccManager* CurrentOccManager();

}  // namespace browser
