"""The tarnel-dent-marks distribution's own tools; the module itself is tarnel.inspection.modules.dent.marks."""
