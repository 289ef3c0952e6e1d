"""Learning-rate schedules: each step() sets its optimizer's lr."""
