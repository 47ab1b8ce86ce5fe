export const nested = "sub";
