// A scrolling viewport: the wheel, the touchpad and touch drags scroll its content, a mouse press
// and drag does not, and it stops at its bounds. reveal() scrolls a part into view.
import QtQuick
import Holvane.Ui

Flickable {
    id: area

    interactive: false
    boundsBehavior: Flickable.StopAtBounds

    function scroll_by(dx, dy) {
        contentX = Math.max(0, Math.min(contentWidth - width, contentX - dx));
        contentY = Math.max(0, Math.min(contentHeight - height, contentY - dy));
    }

    // Scrolls just enough to show `part` with its focus ring, or as much of it as the viewport holds
    // from its top.
    function reveal(part) {
        const margin = Theme.focus_ring_offset + Theme.focus_ring_width;
        const top = part.mapToItem(contentItem, 0, 0).y - margin;
        const bottom = top + part.height + 2 * margin;
        if (bottom > contentY + height) scroll_by(0, contentY + height - bottom);
        if (top < contentY) scroll_by(0, contentY - top);
    }

    WheelHandler {
        target: null
        onWheel: (event) => {
            const step = 48;
            const dx = event.pixelDelta.x !== 0 ? event.pixelDelta.x : event.angleDelta.x / 120 * step;
            const dy = event.pixelDelta.y !== 0 ? event.pixelDelta.y : event.angleDelta.y / 120 * step;
            area.scroll_by(dx, dy);
        }
    }
    DragHandler {
        target: null
        acceptedDevices: PointerDevice.TouchScreen
        property point last
        onActiveChanged: last = centroid.position
        onCentroidChanged: {
            if (!active) return;
            const now = centroid.position;
            area.scroll_by(now.x - last.x, now.y - last.y);
            last = now;
        }
    }
}
