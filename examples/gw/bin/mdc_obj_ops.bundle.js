// Demo merge script, written for this sample tree (ECMAScript 5.1). The
// gateway ships its own mdc_obj_ops.bundle.js, which is not part of this
// repository; this one only does what the demo needs: a deep merge in which
// the overrides' members win, objects are merged member by member, and any
// other value (arrays included) is replaced whole.
var EntryPoint = (function () {
  function isObject(v) {
    return v !== null && typeof v === 'object' && Object.prototype.toString.call(v) !== '[object Array]';
  }
  function merge(base, overrides) {
    if (!isObject(base) || !isObject(overrides)) return overrides;
    var out = {};
    var k;
    for (k in base) {
      if (Object.prototype.hasOwnProperty.call(base, k)) out[k] = base[k];
    }
    for (k in overrides) {
      if (Object.prototype.hasOwnProperty.call(overrides, k)) {
        out[k] = Object.prototype.hasOwnProperty.call(out, k) ? merge(out[k], overrides[k]) : overrides[k];
      }
    }
    return out;
  }
  return {
    getFullDynamicContent: function (baseJson, overridesJson) {
      return JSON.stringify(merge(JSON.parse(baseJson), JSON.parse(overridesJson)));
    }
  };
})();
