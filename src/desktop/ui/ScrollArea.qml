// A scrolling viewport: the wheel, the touchpad and touch drags scroll its content, a mouse press
// and drag does not, and it stops at its bounds. A part of the content that takes the keyboard
// focus is scrolled into view with its focus ring; reveal() does the same for any part.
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

    function holds(item) {
        for (let it = item; it !== null; it = it.parent) {
            if (it === contentItem) return true;
        }
        return false;
    }

    // Positioners and layouts place their children when a frame is prepared: content that has just
    // come or changed is placed now, from the inside out, so that it is revealed where it will be.
    function place(item) {
        for (let i = 0; i < item.children.length; ++i) place(item.children[i]);
        if (typeof item.forceLayout === "function" || item.layoutDirection !== undefined) item.ensurePolished();
    }

    // Scrolls just enough to show `part` with its focus ring, or as much of it as the viewport holds
    // from its top left. With `above`, the view reaches up to the top of `above` as well, as far as
    // it can with the whole of `part` in view.
    function reveal(part, above) {
        place(contentItem);
        const margin = Theme.focus_ring_offset + Theme.focus_ring_width;
        const at = part.mapToItem(contentItem, 0, 0);
        const left = at.x - margin;
        const right = at.x + part.width + margin;
        const bottom = at.y + part.height + margin;
        const top = above ? Math.min(at.y - margin, Math.max(bottom - height, above.mapToItem(contentItem, 0, 0).y - margin))
                          : at.y - margin;
        if (right > contentX + width) scroll_by(contentX + width - right, 0);
        if (left < contentX) scroll_by(contentX - left, 0);
        if (bottom > contentY + height) scroll_by(0, contentY + height - bottom);
        if (top < contentY) scroll_by(0, contentY - top);
    }

    Connections {
        target: area.Window.window
        function onActiveFocusItemChanged() {
            const part = area.Window.activeFocusItem;
            if (part !== null && area.holds(part)) area.reveal(part);
        }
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
