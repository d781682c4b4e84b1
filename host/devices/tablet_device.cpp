/*
 * Refuses the optional tablet operations without looking at their arguments, so a device overrides
 * just those its pad can do. A caller gets the same false for an unsupported operation as for a
 * failed one; StuTabletDevice, for example, leaves setDisplayPDF and the signature calls here.
 */
#include "host/devices/tablet_device.h"

namespace tavora {

bool ITabletDevice::setDisplayPDF(const SetDisplayPdfRequest&) { return false; }
bool ITabletDevice::writeImage(const TabletImageRequest&) { return false; }
bool ITabletDevice::showWaitSignatureImage() { return false; }
bool ITabletDevice::setInkingMode(bool) { return false; }
bool ITabletDevice::setHandwritingDisplayArea(const HandwritingArea&) { return false; }
bool ITabletDevice::setHandwritingThicknessColor(int, int) { return false; }
bool ITabletDevice::supportsRomImages() { return false; }
bool ITabletDevice::startSignatureCapture() { return false; }
bool ITabletDevice::confirmSignature() { return false; }
bool ITabletDevice::cancelSignature() { return false; }
bool ITabletDevice::restartSignature() { return false; }
std::vector<uint8_t> ITabletDevice::getSignatureImage() { return {}; }

}  // namespace tavora
