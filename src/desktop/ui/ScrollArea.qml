// A scrolling viewport: the wheel, the touchpad and touch drags scroll its content, a mouse press
// and drag does not, and it stops at its bounds. A part of the content that takes the keyboard
// focus is scrolled into view with its focus ring, and with as much of the group `group_of` gives
// for it as fits; reveal() does the same for any part.
import QtQuick
import Holvane.Ui

Flickable {
    id: area

    // The part of the content a part that takes the focus belongs with (a card, a banner), or null.
    property var group_of: null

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
    // from its top left. With `group`, just enough to show the box around both as well; where the
    // viewport cannot hold that box, as much of it from its top as it holds with the whole of `part`.
    function reveal(part, group) {
        place(contentItem);
        const margin = Theme.focus_ring_reach;
        const at = part.mapToItem(contentItem, 0, 0);
        const left = at.x - margin;
        const right = at.x + part.width + margin;
        let top = at.y - margin;
        let bottom = at.y + part.height + margin;
        if (group) {
            const from = Math.min(top, group.mapToItem(contentItem, 0, 0).y - margin);
            const to = Math.max(bottom, group.mapToItem(contentItem, 0, 0).y + group.height + margin);
            if (to - from <= height) {
                top = from;
                bottom = to;
            } else {
                top = Math.min(top, Math.max(from, bottom - height));
                bottom = top + height;
            }
        }
        if (right > contentX + width) scroll_by(contentX + width - right, 0);
        if (left < contentX) scroll_by(contentX - left, 0);
        if (bottom > contentY + height) scroll_by(0, contentY + height - bottom);
        if (top < contentY) scroll_by(0, contentY - top);
    }

    Connections {
        target: area.Window.window
        function onActiveFocusItemChanged() {
            const part = area.Window.activeFocusItem;
            if (part !== null && area.holds(part)) area.reveal(part, area.group_of ? area.group_of(part) : null);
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
