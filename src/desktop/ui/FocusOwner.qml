// Where the keyboard focus goes after something came or went: a dialog, the language menu, a
// screen, or a control of the screen that held the focus. This is the one part that moves the
// focus after an action; the screens only say where their controls stand and focus one on request.
//
// It keeps the return place: the control of the screen the focus goes back to (the pill while the
// focus is in the menu the pill opened), with where that control stood in its screen. Once per
// pass of changes it settles the focus:
// - a layer (a dialog, else the menu) on top holds the keyboard;
// - with the last layer gone, the focus goes back to the return place;
// - a control that went while it held the focus hands it to the control now at its place, and a
//   screen that came in place of the one holding it gives it to its first control;
// - a card just paired takes it on its "Choose folder".
import QtQuick

QtObject {
    id: owner

    // What lies over the screen, topmost first: the dialogs, then the language menu.
    property var layers: []
    // The screen shown, the loader of its language menu, and the menu while it is open.
    property Item screen: null
    property Item menu_slot: null
    readonly property Item menu: menu_slot !== null ? menu_slot.item : null
    // The window's content item: what is not under it is on its way out.
    property Item root: null
    // The window's item with the active focus.
    property Item focused: null

    // The return place: the control, its screen, and where it stood as that screen told.
    property Item return_item: null
    property Item return_screen: null
    property Item return_section: null
    property real return_top: 0
    property int return_card: -1
    property int return_stop: 0
    // Whether a control of the screen, not of a layer, last held the focus.
    property bool screen_held: false
    // Whether a layer held the keyboard when the focus last settled.
    property bool layer_held: false
    // The row of the card just paired, until the focus settles.
    property int paired_row: -1

    readonly property Item top_layer: layers.length > 0 ? layers[0] : null

    function holds(outer, item) {
        for (let it = item; it !== null; it = it.parent) {
            if (it === outer) return true;
        }
        return false;
    }

    // Shown, usable and still in the window.
    function usable(item) {
        return item !== null && item.visible && item.enabled && holds(root, item);
    }

    function in_layer(item) {
        return layers.some((layer) => holds(layer, item));
    }

    // Qt Quick has no end to a pass of property changes: the focus settles once the pass is over, in
    // one deferred call however many parts came or went in it.
    function settle_later() {
        Qt.callLater(owner.settle);
    }

    // The row of a card the store has just taken: it takes the focus once it shows.
    function card_shown(row) {
        paired_row = row;
        settle_later();
    }

    function remember(item) {
        return_item = item;
        return_screen = screen;
        const place = screen.place_of(item);
        return_section = place === null ? null : place.section;
        return_top = place === null ? 0 : place.top;
        return_card = place === null ? -1 : place.card;
        return_stop = place === null ? 0 : place.stop;
    }

    function focus_moved() {
        const item = focused;
        if (item === null || !item.activeFocusOnTab) {
            // Dropped from a control of the screen: by that control going, by a layer coming over it,
            // or by the window losing the keyboard (the control has it back when the window does).
            if (screen_held) settle_later();
            return;
        }
        screen_held = false;
        // The menu's field takes the focus as the menu is made, before the loader holds it.
        if (menu_slot !== null && holds(menu_slot, item)) {
            if (screen !== null) remember(screen.pill);
        } else if (!in_layer(item) && screen !== null && holds(screen, item)) {
            remember(item);
            screen_held = true;
        }
    }

    function focus_first_control() {
        if (screen !== null) screen.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason);
    }

    // To the return control; gone, to the control now at its place in the same screen; on another
    // screen, to that screen's first control.
    function go_back() {
        if (usable(return_item)) {
            return_item.forceActiveFocus(Qt.TabFocusReason);
        } else if (return_screen === null || return_screen !== screen
                   || !screen.focus_place(return_section, return_top, return_card, return_stop)) {
            focus_first_control();
        }
    }

    function settle() {
        const top = top_layer;
        const was_held = layer_held;
        layer_held = top !== null;
        if (top !== null) {
            paired_row = -1;
            if (!holds(top, focused)) {
                if (top === menu) menu.focus_search();
                else top.forceActiveFocus();
            }
            return;
        }
        if (screen === null) return;
        const row = paired_row;
        paired_row = -1;
        if (row >= 0 && screen.focus_card(row)) return;
        if (was_held || (screen_held && !usable(return_item))) go_back();
    }

    onTop_layerChanged: settle_later()
    onScreenChanged: if (screen_held) settle_later()
    onFocusedChanged: focus_moved()
}
